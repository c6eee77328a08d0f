/*
 * Builds damaged copies of uncompressed 7z archive bytes for tests. One copy flips a byte inside a
 * member's stored contents. The other swaps a two-character name placeholder for unpaired UTF-16
 * surrogates, then recomputes both header CRCs so the archive still opens. Small helpers compute
 * CRC-32 and read or write little-endian integers in place.
 */
#include "damaged_archive.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vxh::test {

namespace {

// Bitwise reflected CRC-32: start from all ones, fold in each byte, shift eight times while XORing
// the polynomial whenever the low bit was set, and invert at the end. 0u - (crc & 1u) is either
// all ones or zero, which masks the polynomial without a branch.
std::uint32_t crc32(const char* data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<unsigned char>(data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Writes value least significant byte first into at..at+3, overwriting bytes that must already
// exist.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

std::uint64_t get_le64(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    // Reading from byte 7 down leaves byte at+0 in the lowest position, which makes the result
    // little-endian.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

} // namespace

std::string with_flipped_member_byte(std::string archive_bytes, const std::string& member_data) {
    const std::size_t at = archive_bytes.find(member_data);
    if (member_data.empty() || at == std::string::npos) {
        throw std::runtime_error("the member's contents are not stored as they are in the archive");
    }
    // Targets the middle byte, so 10-byte contents change at index at+5. XOR with a nonzero value
    // always alters it.
    archive_bytes[at + member_data.size() / 2] ^= 0x5A;
    return archive_bytes;
}

std::string with_unpaired_surrogate_in_name(std::string archive_bytes, const std::string& placeholder) {
    // The signature header: its own CRC over bytes 12..31, then where the names' header lies
    // (offset from byte 32, size) and that header's CRC.
    constexpr std::size_t kSignatureHeader = 32;
    if (placeholder.size() != 2 || archive_bytes.size() < kSignatureHeader) {
        throw std::runtime_error("not a 7z archive, or a placeholder that is not two characters");
    }
    // Placeholder "ab" becomes the bytes a,0,b,0, matching UTF-16LE names.
    const std::string utf16{placeholder[0], '\0', placeholder[1], '\0'};
    const std::uint64_t offset = get_le64(archive_bytes, 12);
    const std::uint64_t size = get_le64(archive_bytes, 20);
    const std::size_t header = kSignatureHeader + static_cast<std::size_t>(offset);
    // The search starts at the names' header, so an earlier match inside member data is skipped.
    const std::size_t at = archive_bytes.find(utf16, header);
    if (at == std::string::npos || header + size > archive_bytes.size()) {
        throw std::runtime_error("the placeholder is not in the archive's plain header");
    }
    // Two low surrogates, each without the high one it needs.
    archive_bytes.replace(at, 4, std::string{'\0', '\xDC', '\x01', '\xDC'});
    // The header CRC at byte 28 is written first because the signature CRC at byte 8 covers bytes
    // 12..31, which include it.
    put_le32(archive_bytes, 28, crc32(archive_bytes.data() + header, static_cast<std::size_t>(size)));
    put_le32(archive_bytes, 8, crc32(archive_bytes.data() + 12, 20));
    return archive_bytes;
}

} // namespace vxh::test
