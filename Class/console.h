#pragma once
// Console lines of the services. Several threads print, so each line goes out in one write
// followed by a flush, under one lock.

#include <exception>
#include <string>
#include <string_view>

namespace vxh {

// Writes text and a line feed to std::cout as one piece and flushes.
void print_line(std::string_view text);

// The text that follows an error line's prefix: for file-system errors the system's message and
// the path(s) concerned ("No such file or directory: '/x/y'"), else what().
std::string error_text(const std::exception& e);

} // namespace vxh
