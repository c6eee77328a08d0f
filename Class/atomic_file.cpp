#include "Class/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <cstdio>
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vxh {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error ? error : EIO, std::generic_category()));
}

fs::path temporary_name(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
    const long pid = _getpid();
#else
    const long pid = static_cast<long>(getpid());
#endif
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path name = target;
    name += ".tmp-" + std::to_string(pid) + "-" + std::to_string(stamp) + "-" + std::to_string(counter++);
    return name;
}

// Writes contents to a new file at path and forces it to the disk.
void write_new_file(const fs::path& path, std::string_view contents) {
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        fail("cannot create", path, errno);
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

    const fs::path temporary = temporary_name(target);
    try {
        write_new_file(temporary, contents);
        fs::rename(temporary, target);
    } catch (...) {
        fs::remove(temporary, ec);
        throw;
    }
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
