#include "platform/file_lock.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vxh {

namespace fs = std::filesystem;

#if defined(_WIN32)

FileLock::Handle FileLock::no_handle() {
    return INVALID_HANDLE_VALUE;
}

bool refuses_locks(const std::error_code& error) {
    return error.category() == std::system_category() && error.value() == ERROR_NOT_SUPPORTED;
}

std::optional<FileLock> FileLock::try_lock(const fs::path& path) {
    // Shared for reading, writing and deleting: only the byte lock excludes, never the opening.
    HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("cannot open the lock file", path,
                                   std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    OVERLAPPED at{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            return std::nullopt;
        }
        throw fs::filesystem_error("cannot lock", path,
                                   std::error_code(static_cast<int>(error), std::system_category()));
    }
    return FileLock(handle, path);
}

void FileLock::release() noexcept {
    if (handle_ != INVALID_HANDLE_VALUE) {
        // Closing the handle drops its locks.
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

#else

FileLock::Handle FileLock::no_handle() {
    return -1;
}

bool refuses_locks(const std::error_code& error) {
    if (error.category() != std::generic_category() && error.category() != std::system_category()) {
        return false;
    }
    // EOPNOTSUPP and ENOTSUP are one value on Linux, two on macOS.
    const int value = error.value();
    return value == ENOLCK || value == EOPNOTSUPP || value == ENOTSUP || value == ENOSYS;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Null while flock itself is called; atomic, since any thread may take a lock while a test swaps it.
std::atomic<LockCall> lock_call{nullptr};

// Takes fd's exclusive lock without waiting; 0, or -1 with errno set as flock sets it.
int lock_now(int fd) {
    const LockCall call = lock_call.load();
    int rc;
    do {
        rc = call ? call(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

} // namespace

std::optional<FileLock> FileLock::try_lock(const fs::path& path) {
    for (;;) {
        int fd;
        do {
            // Not following a link: the folder may let others plant one that names any file (ELOOP).
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            throw fs::filesystem_error("cannot open the lock file", path,
                                       std::error_code(errno, std::generic_category()));
        }
        if (lock_now(fd) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) {
                return std::nullopt;
            }
            throw fs::filesystem_error("cannot lock", path, std::error_code(error, std::generic_category()));
        }
        // The holder before us may have removed the file between our opening and our locking it:
        // then ours is a lock on a file nobody else will see, and the name must be opened again.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named)) {
            return FileLock(fd, path);
        }
        ::close(fd);
    }
}

void FileLock::release() noexcept {
    if (handle_ >= 0) {
        // Removed while still held, and only when the name is still ours (a folder removed and made
        // anew meanwhile holds another launcher's file), so no one can lock the old file after us.
        struct stat held {};
        struct stat named {};
        if (::fstat(handle_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && same_file(held, named)) {
            ::unlink(path_.c_str());
        }
        // Closing the only descriptor of this open file drops its lock.
        ::close(handle_);
        handle_ = -1;
    }
}

LockCall replace_lock_call(LockCall call) noexcept {
    return lock_call.exchange(call);
}

bool hold_written_file(int fd, const fs::path& path) {
    if (lock_now(fd) != 0) {
        const std::error_code error(errno, std::generic_category());
        if (error.value() == EWOULDBLOCK) {
            return false;
        }
        if (!refuses_locks(error)) {
            throw fs::filesystem_error("cannot lock", path, error);
        }
        // Unlocked, the file is spared by clean-ups that judge it by other signs (its name, its age).
    }
    // A clean-up may have taken the lock, removed the file and let go between its creation and now.
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

UnheldFile remove_unheld_file(const fs::path& path) {
    int fd;
    do {
        // Not blocking on a FIFO that bears the name, and not following a link.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return UnheldFile::kept;
    }
    UnheldFile outcome = UnheldFile::kept;
    struct stat held {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode)) {
        const int rc = lock_now(fd);
        const int error = rc == 0 ? 0 : errno;
        // Removed while held, and only while the name still names that file (its writer may have
        // renamed it into place meanwhile).
        struct stat named {};
        if (rc == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named)) {
            if (::unlink(path.c_str()) == 0) {
                outcome = UnheldFile::removed;
            }
        } else if (rc != 0 && refuses_locks(std::error_code(error, std::generic_category()))) {
            outcome = UnheldFile::cannot_tell;
        }
    }
    ::close(fd);
    return outcome;
}

#endif

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, no_handle())), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, no_handle());
        path_ = std::move(other.path_);
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

} // namespace vxh
