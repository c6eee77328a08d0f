#pragma once
// The services take and print paths as UTF-8 texts; std::filesystem wants its own encoding on Windows.

#include <filesystem>
#include <string>

namespace vxh {

inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace vxh
