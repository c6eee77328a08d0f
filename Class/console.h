#pragma once
// Console lines of the services. Several threads print, so each line goes out in one write
// followed by a flush, under one lock.

#include <string_view>

namespace vxh {

// Writes text and a line feed to std::cout as one piece and flushes.
void print_line(std::string_view text);

} // namespace vxh
