#include "Class/console.h"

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

} // namespace vxh
