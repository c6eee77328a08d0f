// The install flow: the Download worker, the progress callback of every download job, and the
// post-processing of a completed download.

#include "app/app.h"

#include <spdlog/spdlog.h>

namespace vxh::app {

void App::download_in_background() {
    spdlog::debug("download_in_background: not available yet");
}

void App::update_download_ui(double progress, const std::string& status_text, bool completed, bool failed,
                             bool connecting) {
    spdlog::debug("update_download_ui({}, {}, {}, {}, {}): not available yet", progress, status_text, completed, failed,
                  connecting);
}

void App::process_downloaded_file() {
    spdlog::debug("process_downloaded_file: not available yet");
}

} // namespace vxh::app
