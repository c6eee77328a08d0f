#pragma once
// Game archives spoiled the way a bad disk, a bad download or a careless packer spoils them,
// built at test time from the archive writer's output.

#include <string>

namespace vxh::test {

// archive_bytes: a 7z archive written without compression that holds a member whose contents are
// member_data. Flips one byte in the middle of those contents, so the archive stays readable and
// only the member's checksum tells. Throws std::runtime_error when the contents are not found.
std::string with_flipped_member_byte(std::string archive_bytes, const std::string& member_data);

// archive_bytes: a 7z archive written without compression whose member names include
// placeholder (two ASCII characters). Replaces them in the names by two unpaired UTF-16
// surrogates, which no UTF-8 text can hold, and mends the header checksums.
std::string with_unpaired_surrogate_in_name(std::string archive_bytes, const std::string& placeholder);

} // namespace vxh::test
