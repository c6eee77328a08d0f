#pragma once
// Extracts a 7z archive into a folder, streaming member by member (the game archive is
// several gigabytes). Hostile members are refused: absolute paths, ".." segments, links
// that point outside the destination (also through another link), writes through links,
// hard links, and anything but files, folders and links (device nodes, pipes).

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace vxh {

// The extraction ended because it was asked to stop.
class ExtractionStopped : public std::runtime_error {
public:
    ExtractionStopped() : std::runtime_error("the extraction was stopped") {}
};

// Bytes of member data written so far, and the total the archive's headers announce (0 when they
// do not tell it, as for an archive with links). Called on the extracting thread after each block.
using ExtractionProgress = std::function<void(std::uintmax_t done, std::uintmax_t total)>;

// Extracts every member of archive_path below destination_folder (made absolute; created
// when missing). Throws std::runtime_error with the reader's text on the first failure;
// members extracted before it stay. The archive is closed in every case.
//
// Before anything is written, the size of the members' data (from the archive's headers) is
// compared with the free space where they go: an archive that cannot fit is refused. A damaged
// member (its checksum does not match) and a failed write (a full disk: the system's reason
// follows the writer's text) fail the extraction at once; that member's file is removed. A stop
// request is honoured between members and between the blocks of a member's data: the member
// being written is removed and ExtractionStopped thrown.
void extract_7z_archive(const std::string& archive_path, const std::string& destination_folder,
                        std::stop_token stop = {}, const ExtractionProgress& progress = {});

} // namespace vxh
