#pragma once
// Builds 7z archives at run time (tests, the demo server, benchmarks), hostile ones included:
// member paths are stored exactly as given, "../" and absolute ones too.

#include <string>
#include <vector>

namespace vxh {

struct ArchiveEntry {
    enum class Type { file, directory, symlink, fifo, char_device };
    std::string path;
    std::string data{}; // contents of a file member
    Type type = Type::file;
    std::string link_target{}; // target of a symlink member
};

enum class ArchiveCompression {
    fast_lzma, // small archives of compressible data
    store,     // no compression: large archives of random filler are written at disk speed
};

// Writes (or replaces) archive_path; throws std::runtime_error with libarchive's text on failure.
void write_7z_archive(const std::string& archive_path, const std::vector<ArchiveEntry>& entries,
                      ArchiveCompression compression = ArchiveCompression::fast_lzma);

} // namespace vxh
