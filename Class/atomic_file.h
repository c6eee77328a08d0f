#pragma once
// Whole-file replacement that never leaves a half-written file: the text goes to a temporary
// file in the same folder, is flushed to the disk, then renamed over the old file. The new file
// keeps the mode of the one it replaces. Temporary files left by a writer that was killed
// half-way are removed by the next write of the same file (where the file system refuses locks,
// by a write at least 10 minutes later). Such a file system does not stop the write: its writer
// goes on without the lock on its temporary.

#include <filesystem>
#include <string_view>

namespace vxh {

// Replaces (or creates) path with contents. The folder must exist. Throws
// std::filesystem::filesystem_error; on failure the old file is unchanged and no temporary is left.
void write_file_atomically(const std::filesystem::path& path, std::string_view contents);

} // namespace vxh
