#include "Class/atomic_file.h"

#include "platform/file_lock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <cstdio>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vxh {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error ? error : EIO, std::generic_category()));
}

long own_pid() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}

// "<name>.tmp-" in the folder's own encoding; the writer's process id follows, with a time and a
// count that keep the names of one process apart.
fs::path::string_type temporary_prefix(const fs::path& target) {
    fs::path prefix = target.filename();
    prefix += ".tmp-";
    return prefix.native();
}

fs::path temporary_name(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path name = target;
    name += ".tmp-" + std::to_string(own_pid()) + "-" + std::to_string(stamp) + "-" + std::to_string(counter++);
    return name;
}

// Whether a process of that id lives in this PID namespace (on this machine).
#if defined(_WIN32)
bool process_alive(long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return GetLastError() != ERROR_INVALID_PARAMETER; // no such process
    }
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}
#else
bool process_alive(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Where the file system refuses locks, a temporary this much older than the write that finds it is
// no write in flight: a write lasts moments, and the name's process id means nothing for a writer
// in another PID namespace or on another machine sharing the folder.
constexpr auto kUnlockedLeftoverAge = std::chrono::minutes(10);
#endif

// Removes the temporary files of target whose writer has ended (killed between creating and
// renaming them). Those of live writers, in this process or another, may be writes in flight.
void remove_leftovers(const fs::path& target) {
    const fs::path::string_type prefix = temporary_prefix(target);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
#if !defined(_WIN32)
    // The time of this write by the file system's own clock, which stamped the others too.
    const fs::file_time_type written = fs::last_write_time(target, ec);
    const bool written_known = !ec;
    ec.clear();
#endif
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path::string_type name = it->path().filename().native();
        if (name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        long pid = 0;
        std::size_t i = prefix.size();
        for (; i < name.size() && i < prefix.size() + 9 && name[i] >= '0' && name[i] <= '9'; ++i) {
            pid = pid * 10 + (name[i] - '0');
        }
        if (i == prefix.size() || i == name.size() || name[i] != '-') {
            continue; // not one of ours
        }
#if defined(_WIN32)
        if (pid != own_pid() && !process_alive(pid)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
#else
        // The lock its writer holds tells, not the process id in the name: for a writer in another
        // PID namespace (a sandboxed launcher) that names another process here, or none.
        if (remove_unheld_file(it->path()) != UnheldFile::cannot_tell || !written_known || pid == own_pid() ||
            process_alive(pid)) {
            continue;
        }
        // No lock tells here: the id then decides as on Windows, and only for a file left long ago.
        std::error_code stamp_ec;
        const fs::file_time_type stamp = fs::last_write_time(it->path(), stamp_ec);
        if (!stamp_ec && stamp + kUnlockedLeftoverAge <= written) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
#endif
    }
}

#if !defined(_WIN32)
// The permission bits of the file that path names now, or nullopt when there is none.
std::optional<unsigned> current_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_mode & 07777;
}
#endif

#if defined(_WIN32)
// Writes contents to a new file at path and forces it to the disk.
void write_new_file(const fs::path& path, std::string_view contents) {
    FILE* file = _wfopen(path.c_str(), L"wbx");
    if (!file)
        fail("cannot create", path, errno);
    bool ok = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    ok = std::fflush(file) == 0 && ok;
    ok = _commit(_fileno(file)) == 0 && ok;
    const int error = errno;
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        fail("cannot write", path, error);
}
#else
// A temporary file beside the target, written and forced to the disk, still open: its writer holds
// its lock until it has renamed it into place and closed it.
struct HeldTemporary {
    fs::path path;
    int fd = -1;
};

// Creates a new temporary for target (with the permission bits `mode` when given, else the usual
// 0666 less the umask), holding its lock from the start, and writes contents to it. On failure
// nothing is left and nothing stays open.
HeldTemporary write_held_temporary(const fs::path& target, std::string_view contents, std::optional<unsigned> mode) {
    HeldTemporary temporary;
    // Another writer's clean-up may take a file for a leftover in the moment between its creation
    // and its lock; that file is then dropped and another one made.
    for (int attempt = 0;; ++attempt) {
        temporary.path = temporary_name(target);
        temporary.fd = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
        if (temporary.fd < 0)
            fail("cannot create", temporary.path, errno);
        bool held = false;
        try {
            held = hold_written_file(temporary.fd, temporary.path);
        } catch (...) {
            ::close(temporary.fd);
            std::error_code ignored;
            fs::remove(temporary.path, ignored);
            throw;
        }
        if (held)
            break;
        ::close(temporary.fd);
        if (attempt == 100)
            fail("cannot keep", temporary.path, EBUSY);
    }
    auto give_up = [&temporary](const char* what) {
        const int error = errno;
        ::unlink(temporary.path.c_str());
        ::close(temporary.fd);
        fail(what, temporary.path, error);
    };
    if (mode && ::fchmod(temporary.fd, static_cast<mode_t>(*mode)) != 0)
        give_up("cannot set the mode of");
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(temporary.fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            give_up("cannot write");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(temporary.fd) != 0)
        give_up("cannot write");
    return temporary;
}
#endif

} // namespace

void write_file_atomically(const fs::path& path, std::string_view contents) {
    // A link is followed, so that the file it names is the one replaced, as a plain write would do.
    std::error_code ec;
    const fs::path target = fs::is_symlink(path, ec) ? fs::weakly_canonical(path) : path;

#if defined(_WIN32)
    const fs::path temporary = temporary_name(target);
    try {
        write_new_file(temporary, contents);
        fs::rename(temporary, target);
    } catch (...) {
        fs::remove(temporary, ec);
        throw;
    }
    remove_leftovers(target);
#else
    HeldTemporary temporary = write_held_temporary(target, contents, current_mode(target));
    try {
        fs::rename(temporary.path, target);
    } catch (...) {
        fs::remove(temporary.path, ec);
        ::close(temporary.fd);
        throw;
    }
    // Only now that it is in place does it stop being a write in flight.
    ::close(temporary.fd);
    remove_leftovers(target);
    // Makes the rename itself durable.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
#endif
}

} // namespace vxh
