#pragma once
// Built-in settings of the application.

#include <string>

namespace vxh::app {

inline constexpr const char* CURRENT_VERSION = "0.3.4";

// Folders of the pictures beside the program: <program dir>/img and <program dir>/img/icon.
const std::string& IMG_PATH();
const std::string& IMG_ICON_PATH();

// The --debug switch of the command line, set once by main before any window
// exists; the error box shows the whole report when it is on.
bool debug_mode();
void set_debug_mode(bool on);

} // namespace vxh::app
