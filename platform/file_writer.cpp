/*
 * Wraps one POSIX file descriptor for writing a single file. open creates or empties the file,
 * then preallocate, write_at, resize, sync and size act on that descriptor, and close releases it.
 * Every call returns either an error text naming the path and the system's reason, or nothing. The
 * other calls assume open has succeeded, and the destructor closes any descriptor that close() did
 * not.
 */
#include "platform/file_writer.h"

#ifdef _WIN32
#error "FileWriter has no Windows implementation yet: fill in open/preallocate/write_at/resize/sync/size/close"
#endif

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxh {

namespace {

// pwrite, fallocate and ftruncate take file offsets as off_t; the archive is larger than 4 GiB.
static_assert(sizeof(off_t) >= 8, "64-bit file offsets needed (_FILE_OFFSET_BITS=64)");

// Joins the action with strerror's text for the saved error number, so each message gives both
// what was tried and why it failed.
std::string with_errno(const std::string& what, int err) {
    return fmt::format("{}: {}", what, std::strerror(err));
}

} // namespace

FileWriter::~FileWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool FileWriter::is_open() const {
    return fd_ >= 0;
}

FileWriter::Problem FileWriter::open(const std::string& path) {
    path_ = path;
    // O_TRUNC empties an existing file, so no earlier bytes remain beyond what gets written; the
    // process umask reduces the 0644 mode.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        return with_errno("Cannot create " + path_, errno);
    }
    return std::nullopt;
}

FileWriter::Problem FileWriter::preallocate(std::uint64_t size) {
#ifdef __linux__
    int rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
#else
    int rc = EOPNOTSUPP;
#endif
    // These codes mean the filesystem or kernel cannot preallocate. ftruncate then only sets the
    // length, so on that path no blocks are reserved and a full disk shows only during the writes.
    if (rc == EOPNOTSUPP || rc == ENOSYS || rc == EINVAL) {
        rc = ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
    }
    if (rc != 0) {
        return with_errno(fmt::format("Cannot reserve {} bytes for {}", size, path_), rc);
    }
    return std::nullopt;
}

FileWriter::Problem FileWriter::write_at(const char* data, std::size_t size, std::uint64_t offset,
                                         std::size_t& written) {
    written = 0;
    while (written < size) {
        // pwrite may write fewer bytes than asked, so each round resumes at offset + written, and
        // an interrupted call is retried.
        const ssize_t w = ::pwrite(fd_, data + written, size - written, static_cast<off_t>(offset + written));
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return with_errno("Cannot write " + path_, errno);
        }
        written += static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

FileWriter::Problem FileWriter::resize(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return with_errno("Cannot set the size of " + path_, errno);
    }
    return std::nullopt;
}

FileWriter::Problem FileWriter::sync() {
    if (::fsync(fd_) != 0) {
        return with_errno("Cannot flush " + path_, errno);
    }
    return std::nullopt;
}

FileWriter::Problem FileWriter::size(std::uint64_t& size) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return with_errno("Cannot check " + path_, errno);
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return std::nullopt;
}

FileWriter::Problem FileWriter::close() {
    if (fd_ < 0) {
        return std::nullopt;
    }
    const int rc = ::close(fd_);
    // The descriptor is forgotten before the result is checked, so a failed close is never retried
    // and the destructor does not close it again.
    fd_ = -1;
    if (rc != 0) {
        return with_errno("Cannot close " + path_, errno);
    }
    return std::nullopt;
}

} // namespace vxh
