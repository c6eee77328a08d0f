#include "Class/atomic_file.h"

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

// "<name>.tmp-" in the folder's own encoding; the writer's process id follows, so that a leftover
// can be told from a write in flight.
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

bool process_alive(long pid) {
#if defined(_WIN32)
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return GetLastError() != ERROR_INVALID_PARAMETER; // no such process
    }
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// Removes the temporary files of target whose writer process has ended (killed between creating
// and renaming them). Those of live processes, this one included, may be writes in flight.
void remove_leftovers(const fs::path& target) {
    const fs::path::string_type prefix = temporary_prefix(target);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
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
        if (pid != own_pid() && !process_alive(pid)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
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

// Writes contents to a new file at path and forces it to the disk; on POSIX with the permission
// bits `mode` when given (else the usual 0666 less the umask).
void write_new_file(const fs::path& path, std::string_view contents, [[maybe_unused]] std::optional<unsigned> mode) {
#if defined(_WIN32)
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
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
    if (fd < 0)
        fail("cannot create", path, errno);
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot set the mode of", path, error);
    }
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            fail("cannot write", path, error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot write", path, error);
    }
    if (::close(fd) != 0)
        fail("cannot write", path, errno);
#endif
}

} // namespace

void write_file_atomically(const fs::path& path, std::string_view contents) {
    // A link is followed, so that the file it names is the one replaced, as a plain write would do.
    std::error_code ec;
    const fs::path target = fs::is_symlink(path, ec) ? fs::weakly_canonical(path) : path;

    std::optional<unsigned> mode;
#if !defined(_WIN32)
    mode = current_mode(target);
#endif
    const fs::path temporary = temporary_name(target);
    try {
        write_new_file(temporary, contents, mode);
        fs::rename(temporary, target);
    } catch (...) {
        fs::remove(temporary, ec);
        throw;
    }
    remove_leftovers(target);
#if !defined(_WIN32)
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
