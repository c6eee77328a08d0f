/*
 * Resolves the API base URL from the environment, falling back to the built-in default, and finds
 * the folder that holds the running executable on Windows or Linux.
 */
#include "platform/api_settings.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vxh {

std::string api_base_url() {
    const char* env = std::getenv("VXH_API_URL");
    if (env == nullptr || *env == '\0') {
        return DEFAULT_API_URL;
    }
    std::string url(env);
    // The empty case returned above, so back() always has a character to read here.
    if (url.back() != '/') {
        throw std::invalid_argument("VXH_API_URL must end with \"/\": " + url);
    }
    return url;
}

std::string program_dir() {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    std::filesystem::path exe(std::wstring(buf, n));
#else
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
#endif
    return std::filesystem::weakly_canonical(exe).parent_path().string();
}

} // namespace vxh
