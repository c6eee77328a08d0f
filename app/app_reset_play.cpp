// Reset (on its worker thread) and the Play command.

#include "app/app.h"

#include "Class/console.h"
#include "Class/game_install.h"
#include "Class/system.h"
#include "app/settings.h"
#include "platform/gui/taskbar_progress.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <memory>
#include <stdexcept>

namespace vxh::app {

void App::Reset() {
    if (ask_question("Reset ?", "Do you want to reset all ? ") != "Yes") {
        return;
    }
    // A download still writing into the game folder would outlive the folder's deletion, and its
    // post-processing could record an installation the reset has just removed. So the job is
    // stopped first (also one a worker is about to make) and its final report handled; holding
    // the flow, the reset then keeps any other from starting until it is done.
    const DownloadFlow flow(*this, DownloadFlow::StopOthers{});
    if (!flow) {
        return; // the window is closing
    }
    // Another launcher installing there would find the game folder gone under it.
    if (!lock_game_folder_for_reset()) {
        return;
    }

    run_on_ui([this] {
        setCursor(Qt::WaitCursor);
        ResetButton->setEnabled(false);
        Update->setEnabled(false);
        Download_btn->setEnabled(false);
        Play_btn->setEnabled(false);
        Select_path->setEnabled(false);
        // Nothing downloads any more: no progress area, and no Pause or Cancel button whose click
        // would bring back the buttons of the state the window was built with.
        progressbarD->hide();
        InstallingText->hide();
        download_status->hide();
        Cancel_btn_PLZ();
        taskbar_progress->setState(gui::TaskbarState::noprogress);
    });

    try {
        json path = data.get_luncher_config_element(path_appdata, "path");
        // The folder whose lock is held, whatever another launcher's Folder_select wrote meanwhile.
        if (const std::string locked = locked_install_folder(); !locked.empty()) {
            path = locked;
        }
        if (path.is_string() && !path.get<std::string>().empty()) {
            file_manager.delete_folder(layout::game_folder(path.get<std::string>()));
        } else if (path.is_null() || path.is_string()) {
            // No install folder is recorded, so there is no game folder to remove; an empty text
            // must not become a game folder of the current directory.
            print_line("\u26a0\ufe0f No install folder recorded: no game folder to delete.");
        } else {
            throw std::runtime_error("the data file's \"path\" is not a text: " + value_text(path));
        }
    } catch (const std::exception& e) {
        Error(std::string("Error: ") + e.what());
    }

    SystemManager system;
    const std::optional<std::string> appdata = system.get_appdata_folder();
    if (!appdata) {
        throw std::runtime_error("no per-user data folder is known on this platform");
    }
    file_manager.delete_folder(*appdata);

    const json game_version = system.get_info("game_version");
    const json launcher_version = system.get_info("launcher_version");
    system.setup_data(main_drive_path, game_version, nullptr, launcher_version, CURRENT_VERSION,
                      static_cast<int>(GAME_NOT_INSTALLED));

    run_on_ui([this] {
        current_path = main_drive_path;
        Download_btn->setEnabled(true);
        Update->setEnabled(false);
        Select_path->setEnabled(true);
    });
    UpdateText();
    run_on_ui([this] { unsetCursor(); });
}

void App::Laungame() {
    require_ui_thread();
    try {
        SystemManager system;
        print_line("Checking game version:  " + system.check_game_version().text());

        // Only false means another version: an error text from the check lets the game start.
        if (system.check_game_version() == false) {
            data.set_data_luncher_content(path_appdata, "game_status", static_cast<int>(UPDATE_AVAILABLE));
            Error("Launch Error [0006]. Launcher find an update, please update the game.");
            Play_btn->setEnabled(false);
            Update->setEnabled(true);
            ResetButton->setEnabled(true);
            UpdateText();
            return;
        }

        const json path = data.get_luncher_config_element(path_appdata, "path");
        // Without a recorded install folder the game cannot be found.
        const bool found = path.is_string() && !path.get<std::string>().empty() &&
                           Downloader().check_environment_file(layout::executable_folder(path.get<std::string>()),
                                                               {layout::kExecutable});
        if (found) {
            LaunchGame().launch_the_game(path.get<std::string>());
            // The launcher's work is done whether or not the game could be started.
            destroy_window();
            return;
        }

        Error("Launch Error [0005]. We don't find the game, please reset to be able to play.");
        Download_btn->setEnabled(false);
        Play_btn->setEnabled(false);
        Update->setEnabled(false);
        ResetButton->setEnabled(true);
        UpdateText();
    } catch (const std::exception& e) {
        Error(std::string("Error: ") + e.what());
    }
}

} // namespace vxh::app
