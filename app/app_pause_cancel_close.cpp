// Pause, cancel and close of a running download (UI thread).

#include "app/app.h"

#include <spdlog/spdlog.h>

namespace vxh::app {

void App::pause_download() {
    spdlog::debug("pause_download: not available yet");
}

void App::cancel_download_OnClick() {
    spdlog::debug("cancel_download_OnClick: not available yet");
}

void App::Cancel_btn_PLZ() {
    spdlog::debug("Cancel_btn_PLZ: not available yet");
}

// Until the download flows exist there is nothing to warn about: close at once.
void App::on_closing() {
    destroy_window();
}

} // namespace vxh::app
