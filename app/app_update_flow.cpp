// The update flow: the Update worker.

#include "app/app.h"

#include <spdlog/spdlog.h>

namespace vxh::app {

void App::update_in_background() {
    spdlog::debug("update_in_background: not available yet");
}

} // namespace vxh::app
