#pragma once
// The one place where the downloader touches the file it writes: create, reserve the
// space, write at an offset, set the size, flush, check the size and close. Each call
// answers with the text of what went wrong (naming the file), or with nothing.
//
// POSIX only for now (open, fallocate, pwrite, fsync). A Windows port fills this file's
// source in: CreateFileW, SetFileInformationByHandle (allocation and end of file),
// WriteFile with an OVERLAPPED offset, FlushFileBuffers and CloseHandle.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vxh {

class FileWriter {
public:
    using Problem = std::optional<std::string>; // the error text; nothing when it went well

    FileWriter() = default;
    ~FileWriter(); // closes a file still open, ignoring any error
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the file, or empties it when it exists. The parent folder must exist.
    [[nodiscard]] Problem open(const std::string& path);
    // Reserves size bytes, so a full disk shows at once and not in the middle.
    [[nodiscard]] Problem preallocate(std::uint64_t size);
    // Writes all of data at offset; written tells how much reached the file, also on error.
    [[nodiscard]] Problem write_at(const char* data, std::size_t size, std::uint64_t offset, std::size_t& written);
    [[nodiscard]] Problem resize(std::uint64_t size);
    [[nodiscard]] Problem sync();
    [[nodiscard]] Problem size(std::uint64_t& size) const;
    // The file is closed afterwards whatever the answer.
    [[nodiscard]] Problem close();

    bool is_open() const;

private:
    std::string path_;
#ifdef _WIN32
    void* handle_ = nullptr; // HANDLE
#else
    int fd_ = -1;
#endif
};

} // namespace vxh
