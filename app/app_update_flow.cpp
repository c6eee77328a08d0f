// The update flow: the Update worker. It fetches the same archive into the same place as the
// install and hands it to the same progress callback and post-processing, which extracts beside
// the installed game and swaps the new one in only once extraction succeeded.

#include "app/app.h"

#include "Class/game_install.h"
#include "Class/path_text.h"
#include "Class/system.h"
#include "platform/gui/taskbar_progress.h"

#include <QPushButton>

#include <cstdint>
#include <filesystem>

namespace vxh::app {
namespace {

// An update keeps the old game until the new one is in place, so it needs room for both.
constexpr std::uintmax_t kUpdateSpace = 8000000000ULL;

} // namespace

void App::update_in_background() {
    if (!network_and_space_ok(kUpdateSpace, "Not enough disk space for the update!")) {
        return;
    }
    // An error text from the check counts as "not up to date": the update goes on.
    json server_version;
    if (SystemManager().check_game_version(server_version) == true) {
        Error("The game is up to date !\n Reset the game if you have any problems.");
        return;
    }
    DownloadFlow flow(*this);
    if (!flow || !lock_game_folder()) {
        return;
    }
    // Read by a cancel from here on, before the job exists.
    download_is_update = true;

    run_on_ui([this] {
        // The installing label keeps whatever text the last flow left in it.
        show_progress_area(0.45);
        Update->setEnabled(false);
        // An existing Pause button keeps its picture, text and state.
        show_Pause_btn();
        // From the moment the update is asked for: the job's first request may take long.
        show_Cancel_btn(18);
    });

    // The folder the lock guards, whatever the data file names by now.
    const std::string folder = locked_install_folder();
    try {
        std::filesystem::create_directories(path_from_utf8(layout::game_folder(folder)));
    } catch (const std::exception& e) {
        install_folder_unusable(e);
        run_on_ui([this] { Update->setEnabled(true); });
        return;
    }

    // Marked as an update, so that a cancel removes only what this download adds.
    start_game_download(folder, true, server_version, [this] {
        taskbar_progress->setProgress(0);
        taskbar_progress->setState(gui::TaskbarState::normal);
    });
}

} // namespace vxh::app
