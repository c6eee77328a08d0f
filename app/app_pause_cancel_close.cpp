// Pause, cancel and close of a running download (UI thread).

#include "app/app.h"

#include "Class/console.h"
#include "Class/game_install.h"
#include "Class/path_text.h"
#include "app/settings.h"
#include "platform/gui/message_box.h"
#include "platform/gui/taskbar_progress.h"

#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

namespace vxh::app {
namespace {

namespace fs = std::filesystem;

// A job counts as running until it makes its final report: also while it connects or waits to try
// a start again, when its downloader of the moment has already failed. (Closing warns only then.)
bool running(const std::shared_ptr<DownloadManager>& job) {
    return job && !job->has_ended();
}

// How long the event loop runs, user input left aside, once the question is answered: time
// for the window system to take the box away and for the window beneath to be redrawn.
constexpr std::chrono::milliseconds kBoxGoneTime{30};

} // namespace

void App::let_answered_box_vanish() {
    require_ui_thread();
    QEventLoop loop;
    QTimer::singleShot(kBoxGoneTime, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void App::pause_download() {
    require_ui_thread();
    const std::shared_ptr<DownloadManager> job = download_manager.load();
    if (!job) {
        return;
    }
    const bool paused = job->toggle_pause() == PauseAnswer::paused;
    if (Pause_btn) {
        set_button_picture(Pause_btn,
                           ImageTK(IMG_ICON_PATH(), paused ? "play-icon2.png" : "pause-icon.png", QSize(15, 15)));
        Pause_btn->setText(QString());
    }
    taskbar_progress->setState(paused ? gui::TaskbarState::warning : gui::TaskbarState::normal);
}

void App::cancel_download_OnClick() {
    require_ui_thread();
    cancel_click_under_way_ = true;
    struct ClickEnd {
        App& window;
        ~ClickEnd() {
            window.cancel_click_under_way_ = false;
            if (QPushButton* removed = window.removed_cancel_btn_) {
                window.removed_cancel_btn_ = nullptr;
                removed->deleteLater();
            }
        }
    } click_end{*this};

    // The question's answer is about the download under way now: one that ends while it is open
    // and the next one started meanwhile are not what the player answered for.
    const std::uint64_t flow = download_flow_now();
    if (ask_question("Cancel the download ?",
                     "The download is still in progress. Do you want to cancel and lose all progress ? ") != "Yes") {
        return;
    }
    // The waits below block the UI thread for seconds: the answered box goes first, and the
    // window shows what this handler changed before each wait. Only here are events handled
    // (as if the box had stayed open a moment longer); after the job is asked to cancel, the
    // window is only redrawn, so its final report still comes after this handler's changes.
    let_answered_box_vanish();
    const bool update = download_is_update;
    {
        // The job's final report may come while the clean-up waits: the flow's lock stays held.
        CleanUpLock game_folder(*this);
        // One decision with the download's own end: a download that failed, or completed and is
        // being installed, before this cancel goes on as if Cancel had not been clicked.
        if (!cancel_download_flow(flow)) {
            spdlog::info("The download had already ended when its cancel was confirmed; nothing is cancelled.");
            return;
        }
        setCursor(Qt::WaitCursor);
        ResetButton->setEnabled(false);
        Download_btn->setEnabled(false);
        Play_btn->setEnabled(false);
        repaint();
        try {
            const std::string folder = game_folder.install_folder();
            if (!game_folder.lock(folder)) {
                // What is there now belongs to the launcher that took the folder over.
                spdlog::warn("Another launcher holds the lock of {}; the cancelled download leaves it to it.",
                             layout::game_folder(folder));
            } else if (update || holds_installed_game(folder)) {
                // The installed game stays (also beside an install offered after a failed update, which
                // the data file still records): only what this download left beside it goes.
                std::this_thread::sleep_for(timing_.delete_wait);
                file_manager.delete_file(layout::archive(folder));
                const fs::path staging = path_from_utf8(layout::staging(folder));
                std::error_code ec;
                if (fs::exists(staging, ec)) {
                    file_manager.delete_folder(path_to_utf8(staging));
                }
            } else {
                file_manager.delete_folder(layout::game_folder(folder));
            }
        } catch (const std::exception& e) {
            Error(std::string("Error: ") + e.what());
        }
        if (!update) {
            Select_path->setEnabled(true);
        }
        progressbarD->hide();
        InstallingText->hide();
        download_status->hide();
        Cancel_btn_PLZ();
        repaint();
        std::this_thread::sleep_for(timing_.cancel_wait);
    }

    const std::optional<GameStatus> status = as_game_status(game_status);
    if (status == UPDATE_AVAILABLE || update) {
        Update->setEnabled(true);
    } else if (status == GAME_NOT_INSTALLED) {
        Download_btn->setEnabled(true);
        Select_path->setEnabled(true);
    }
    UpdateText();
    unsetCursor();
}

void App::Cancel_btn_PLZ() {
    require_ui_thread();
    destroy_Cancel_btn();
    destroy_Pause_btn();
}

void App::on_closing() {
    require_ui_thread();
    const std::shared_ptr<DownloadManager> job = download_manager.load();
    if (running(job)) {
        const std::optional<std::string> answer = gui::ask_message_box(
            {"Installation in Progress",
             "Warning: You are trying to close the window while an installation is in progress. All progress will "
             "be lost if you close it.",
             "warning",
             80,
             {"Cancel", "Ok"}});
        if (answer == "Cancel") {
            return;
        }
        job->cancel_download();
        std::this_thread::sleep_for(timing_.close_wait);
    }
    destroy_window();
}

} // namespace vxh::app
