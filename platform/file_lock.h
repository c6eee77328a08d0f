#pragma once
// An exclusive lock between processes, taken on a lock file and held while the object lives. The
// system drops it when the process ends in any way (a crash or a kill included), so a lock is
// never left behind. Two holders in one process exclude each other as two processes do.
//
// Linux and macOS: flock() on the file (per open file, not per process, unlike fcntl locks); the
// holder removes the file when it lets go, so only a killed holder leaves it behind (and the next
// holder then takes it over). Windows: LockFileEx on the file's first byte; the file stays.

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace vxh {

class FileLock {
public:
    // Opens (creating it when missing) the lock file at path and takes the lock without waiting.
    // nullopt when someone else holds it; throws std::filesystem::filesystem_error when the file
    // cannot be opened (a link in its place is not followed) or locked for another reason
    // (refuses_locks tells a file system that cannot lock at all).
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Gives the lock up now (the destructor does it otherwise).
    void release() noexcept;

private:
#if defined(_WIN32)
    using Handle = void*;
#else
    using Handle = int;
#endif
    FileLock(Handle handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
    static Handle no_handle();

    Handle handle_;
    std::filesystem::path path_;
};

// True when error (from FileLock::try_lock) says that the file system refuses locks altogether,
// where no retry helps: ENOLCK (NFS without its lock service), EOPNOTSUPP or ENOSYS (file systems
// without flock); ERROR_NOT_SUPPORTED on Windows.
bool refuses_locks(const std::error_code& error);

#if !defined(_WIN32)
// Stands in for flock(2) in every lock taken here, so that a test can play a file system that
// refuses locks. nullptr gives flock back; returns the call it replaces.
using LockCall = int (*)(int fd, int operation);
LockCall replace_lock_call(LockCall call) noexcept;

// Files that a writer holds while it writes them (a temporary that it renames into place once
// complete): the writer holds the same lock as FileLock on its own descriptor, and a clean-up of
// what ended writers left behind removes only a file whose lock it can take. Unlike a process id
// in the file's name, the lock tells a live writer in another PID namespace (a sandbox) apart.

// Takes the lock of fd, the file the caller has just created at path, without waiting. False
// when a clean-up took the file for a leftover first (it is gone, or about to be): make another.
// Where the file system refuses locks (refuses_locks), the writer goes on without one: true, the
// file being still there. Throws std::filesystem::filesystem_error when the lock cannot be taken
// for another reason.
bool hold_written_file(int fd, const std::filesystem::path& path);

enum class UnheldFile {
    removed,    // no writer held it: it is gone
    kept,       // a writer holds it, or it cannot be opened to find out (not a regular file, a
                // link, a file this user may not read)
    cannot_tell // the file system refuses locks: it stays, for the caller to judge by other signs
};

// Removes path when no writer holds its lock, without waiting.
UnheldFile remove_unheld_file(const std::filesystem::path& path);
#endif

} // namespace vxh
