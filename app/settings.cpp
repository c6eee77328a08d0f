/*
 * Builds the picture folder paths under the program's directory and keeps the process-wide debug
 * switch in an atomic flag that any thread can read.
 */
#include "app/settings.h"

#include "platform/api_settings.h"

#include <atomic>
#include <filesystem>

namespace vxh::app {

const std::string& IMG_ICON_PATH() {
    // Resolved once, at the first call.
    static const std::string path = (std::filesystem::path(program_dir()) / "img" / "icon").string();
    return path;
}

const std::string& IMG_PATH() {
    static const std::string path = (std::filesystem::path(program_dir()) / "img").string();
    return path;
}

namespace {
std::atomic<bool> debug_switch{false};
}

bool debug_mode() {
    return debug_switch.load();
}
void set_debug_mode(bool on) {
    debug_switch.store(on);
}

} // namespace vxh::app
