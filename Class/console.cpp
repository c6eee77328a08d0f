/*
 * Console output and error wording shared by the services: print_line builds the whole line first
 * and holds console_mutex only for its write and flush, and error_text turns exceptions into the
 * text after an error prefix.
 */
#include "Class/console.h"

#include "Class/path_text.h"

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

namespace vxh {

namespace {
// Guards std::cout so that lines from different threads never interleave.
std::mutex console_mutex;
} // namespace

void print_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(console_mutex);
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

std::string error_text(const std::exception& e) {
    // File-system errors use the error code's message rather than what(), whose wording differs
    // between library implementations.
    if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        std::string text = fe->code().message();
        if (!fe->path1().empty())
            text += ": '" + path_to_utf8(fe->path1()) + "'";
        if (!fe->path2().empty())
            text += " -> '" + path_to_utf8(fe->path2()) + "'";
        return text;
    }
    return e.what();
}

} // namespace vxh
