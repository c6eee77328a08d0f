#pragma once
// Extracts a 7z archive into a folder, streaming member by member (the game archive is
// several gigabytes). Hostile members are refused: absolute paths, ".." segments, links
// that point outside the destination (also through another link), writes through links,
// hard links, and anything but files, folders and links (device nodes, pipes).

#include <string>

namespace vxh {

// Extracts every member of archive_path below destination_folder (made absolute; created
// when missing). Throws std::runtime_error with the reader's text on the first failure;
// members extracted before it stay. The archive is closed in every case.
void extract_7z_archive(const std::string& archive_path, const std::string& destination_folder);

} // namespace vxh
