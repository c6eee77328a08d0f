#pragma once
// Sizes and durations as the status line shows them.

#include <cstdint>
#include <string>

namespace vxh {

// "0 bytes", "1 byte", else B/kB/MB/GB/TB/PB (powers of 1024) with 0, 0, 1, 2, 2, 2
// decimals, thousands separated by commas, ties rounded to even: 1536 -> "2 kB".
std::string byte_count_text(double n);

// Largest unit first, units with a count of 0 left out: 3725 -> "1 hour, 2 minutes, 5 seconds";
// 0 -> "0 seconds". Years are 336 days and months 28 days.
std::string duration_text(std::uint64_t seconds);

} // namespace vxh
