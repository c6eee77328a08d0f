// Reset (on its worker thread) and the Play command.

#include "app/app.h"

#include <spdlog/spdlog.h>

namespace vxh::app {

void App::Reset() {
    spdlog::debug("Reset: not available yet");
}

void App::Laungame() {
    spdlog::debug("Laungame: not available yet");
}

} // namespace vxh::app
