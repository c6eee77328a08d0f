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
#include <utility>

namespace vxh {

class FileLock {
public:
    // Opens (creating it when missing) the lock file at path and takes the lock without waiting.
    // nullopt when someone else holds it; throws std::filesystem::filesystem_error when the file
    // cannot be opened or locked for another reason.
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

} // namespace vxh
