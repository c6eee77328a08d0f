// The install flow: the Download worker, the progress callback of every download job, and the
// post-processing of a completed download (shared with the update flow).

#include "app/app.h"

#include "Class/console.h"
#include "Class/game_install.h"
#include "Class/path_text.h"
#include "Class/system.h"
#include "app/placement.h"
#include "app/settings.h"
#include "platform/gui/message_box.h"
#include "platform/gui/taskbar_progress.h"
#include "platform/http_client.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vxh::app {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kInstallSpace = 5000000000ULL;
// The install service records the installed game under the same number the window reads.
static_assert(GameInstall::kInstalledStatus == GAME_INSTALLED);

// The data file names no install folder.
class InstallFolderMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string quoted(const fs::path& path) {
    return "'" + path_to_utf8(path) + "'";
}

// Whether two spellings of an install folder name the same one (a trailing slash, a link to it).
bool same_folder(const std::string& one, const std::string& other) {
    if (one == other) {
        return true;
    }
    std::error_code ec;
    return fs::equivalent(path_from_utf8(one), path_from_utf8(other), ec) && !ec;
}

// The data file names another install folder than the one the flow put the game in.
std::string folder_changed(const std::string& recorded, const std::string& folder) {
    return "the install folder was changed to '" + recorded + "' while the game downloaded into '" + folder + "'";
}

void wait_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken; // by the stop request alone
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
}

} // namespace

// ---- Shared helpers of the install and update flows ----

std::string App::install_folder() {
    const json path = data.get_luncher_config_element(path_appdata, "path");
    if (!path.is_string()) {
        throw InstallFolderMissing("the data file holds no install path (\"path\" is " + value_text(path) + ")");
    }
    return path.get<std::string>();
}

App::DownloadFlow::DownloadFlow(App& window) : window_(window), held_(window.take_download_flow(true)) {
    if (!held_) {
        spdlog::info("A download of the game is already under way; this click starts no other.");
    }
}

App::DownloadFlow::DownloadFlow(App& window, StopOthers) : window_(window), held_(false) {
    std::shared_ptr<DownloadManager> stopped;
    // Once the window closes no final report arrives any more to give the flow back.
    while (!(held_ = window.take_download_flow(false)) && !window.life()->closing()) {
        // Reaches a job still being made, which download_manager does not hold yet.
        window.stop_download_flow();
        const std::shared_ptr<DownloadManager> job = window.download_manager.load();
        if (job && job != stopped) {
            job->cancel_download();
            stopped = job;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

App::DownloadFlow::~DownloadFlow() {
    if (held_) {
        window_.end_download_flow();
    }
}

bool App::take_download_flow(bool download) {
    std::lock_guard lock(download_flow_mutex_);
    if (download_flow_holders_ > 0) {
        return false;
    }
    download_flow_holders_ = 1;
    ++download_flow_number_;
    download_flow_stop_ = std::stop_source();
    download_flow_downloads_ = download;
    download_flow_job_.reset();
    download_flow_refused_ = false;
    return true;
}

std::uint64_t App::download_flow_now() {
    std::lock_guard lock(download_flow_mutex_);
    return download_flow_number_;
}

bool App::cancel_download_flow(std::uint64_t flow) {
    std::shared_ptr<DownloadManager> job;
    {
        std::lock_guard lock(download_flow_mutex_);
        if (download_flow_holders_ == 0 || flow != download_flow_number_ || !download_flow_downloads_ ||
            download_flow_refused_) {
            return false;
        }
        job = download_flow_job_;
        if (!job) {
            // Not made yet, or made and not yet here: either way made under this stop, the job
            // gives up its first request or ends as cancelled before it starts.
            download_flow_stop_.request_stop();
            return true;
        }
    }
    // Made: the job itself decides between this cancel and its own end.
    return job->cancel_download();
}

bool App::download_flow_refused() {
    std::lock_guard lock(download_flow_mutex_);
    if (download_flow_stop_.stop_requested()) {
        return false;
    }
    download_flow_refused_ = true;
    return true;
}

void App::stop_download_flow() {
    std::lock_guard lock(download_flow_mutex_);
    download_flow_stop_.request_stop();
}

std::stop_token App::download_flow_stop_token() {
    std::lock_guard lock(download_flow_mutex_);
    return download_flow_stop_.get_token();
}

void App::share_download_flow() {
    std::lock_guard lock(download_flow_mutex_);
    ++download_flow_holders_;
    download_flow_downloads_ = true;
}

void App::end_download_flow() {
    std::lock_guard lock(download_flow_mutex_);
    if (download_flow_holders_ == 0) {
        return; // a final report that no flow's job sent
    }
    if (--download_flow_holders_ == 0) {
        game_folder_lock_.reset();
        game_folder_lock_folder_.clear();
        download_flow_downloads_ = false;
        download_flow_job_.reset();
        download_flow_refused_ = false;
    }
}

namespace {

std::string another_installation(const fs::path& game) {
    return "Another installation of the game is running in " + quoted(game) +
           ".\n Wait until it has finished, then try again.";
}

} // namespace

bool App::lock_game_folder() {
    std::optional<FileLock> lock;
    std::string folder;
    try {
        folder = install_folder();
        lock = GameInstall::lock_game_folder(folder);
    } catch (const std::exception& e) {
        // Unlocked, another launcher could empty this one's staging folder under it.
        spdlog::error("The game folder cannot be locked; this click starts nothing: {}", e.what());
        Error(std::string("Error: ") + e.what());
        return false;
    }
    return keep_game_folder_lock(std::move(lock), folder, "this click starts nothing");
}

bool App::lock_game_folder_for_reset() {
    std::string folder;
    try {
        const json path = data.get_luncher_config_element(path_appdata, "path");
        if (!path.is_string() || path.get<std::string>().empty()) {
            return true; // no game folder known: the reset deletes none
        }
        folder = path.get<std::string>();
    } catch (const std::exception&) {
        return true; // the reset's own step reports the unreadable data file and deletes no game folder
    }
    const fs::path game = path_from_utf8(layout::game_folder(folder));
    std::optional<FileLock> lock;
    try {
        // The lock lies beside the game folder: a reset makes no folder only to lock it.
        lock = GameInstall::lock_game_folder(folder, GameInstall::GameFolder::leave);
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(game, ec))) {
            return true; // no game folder, and no lock to be had beside it: nothing to delete, nothing to protect
        }
        spdlog::error("The game folder cannot be locked; the reset deletes nothing: {}", e.what());
        Error(std::string("Error: ") + e.what());
        return false;
    }
    return keep_game_folder_lock(std::move(lock), folder, "the reset deletes nothing");
}

bool App::keep_game_folder_lock(std::optional<FileLock> lock, const std::string& install_folder, const char* refused) {
    if (!lock) {
        const fs::path game = path_from_utf8(layout::game_folder(install_folder));
        spdlog::warn("Another launcher holds the lock of {}; {}.", quoted(game), refused);
        Error(another_installation(game));
        return false;
    }
    std::lock_guard held(download_flow_mutex_);
    game_folder_lock_ = std::move(lock);
    game_folder_lock_folder_ = install_folder;
    return true;
}

std::string App::locked_install_folder() {
    std::lock_guard held(download_flow_mutex_);
    return game_folder_lock_folder_;
}

App::CleanUpLock::CleanUpLock(App& window) : window_(window) {
    std::lock_guard lock(window.download_flow_mutex_);
    if (window.download_flow_holders_ > 0 && window.game_folder_lock_) {
        ++window.download_flow_holders_;
        shares_flow_ = true;
        flow_folder_ = window.game_folder_lock_folder_;
    }
}

std::string App::CleanUpLock::install_folder() const {
    return shares_flow_ ? flow_folder_ : window_.install_folder();
}

App::CleanUpLock::~CleanUpLock() {
    if (shares_flow_) {
        window_.end_download_flow();
    }
}

bool App::CleanUpLock::lock(const std::string& install_folder) {
    if (shares_flow_) {
        return true;
    }
    if (!own_) {
        own_ = GameInstall::lock_game_folder(install_folder);
    }
    return own_.has_value();
}

bool App::network_and_space_ok(std::uintmax_t bytes, const std::string& short_of_space) {
    SystemManager system;
    if (!system.network_check()) {
        Error("Network problem detected ! Check your network or \n check VXH server status ! ");
        return false;
    }
    bool enough = false;
    try {
        enough = system.size_check(install_folder(), bytes);
    } catch (const std::exception& e) {
        install_folder_unusable(e);
        return false;
    }
    if (!enough) {
        Error(short_of_space);
        return false;
    }
    return true;
}

void App::install_folder_unusable(const std::exception& failure) {
    spdlog::error("The install folder cannot be used: {}", failure.what());
    Error(std::string("Error: ") + failure.what());
    run_on_ui([this] {
        progressbarD->hide();
        InstallingText->hide();
        download_status->hide();
        if (Pause_btn) {
            Pause_btn->hide();
        }
        if (Cancel_btn) {
            Cancel_btn->hide();
        }
    });
}

std::shared_ptr<DownloadManager> App::start_game_download(const std::string& install_folder, bool is_update,
                                                          json started_for, std::function<void()> when_made) {
    const std::string url = layout::archive_url();
    download_is_update = is_update;
    download_started_for_ = std::move(started_for);
    download_install_folder_ = install_folder;
    // Every road from here ends in a final report, which gives this share back.
    share_download_flow();
    const std::stop_token stop = download_flow_stop_token();
    std::shared_ptr<DownloadManager> job;
    std::string failure;
    std::string log_text;
    if (!stop.stop_requested()) {
        try {
            job = std::make_shared<DownloadManager>(url, layout::archive(install_folder), progress_callback(),
                                                    timing_.downloader_factory, timing_.download, stop);
        } catch (const std::exception& e) {
            // Making the job already asks the server; a refusal there ends this download the way a
            // failed start does, instead of leaving the window half-way into the download.
            const bool connection = dynamic_cast<const http::HttpError*>(&e) != nullptr;
            failure = (connection ? "Unable to connect: " : "Error: ") + std::string(e.what());
            log_text = connection ? failure : std::string(e.what());
        }
    }
    if (!job) {
        if (failure.empty() || !download_flow_refused()) {
            // A cancel, a reset or the window's closing came first (it may have given up the job's
            // first request): the download ends as cancelled.
            update_download_ui(0, "Download cancelled by user.", false, true, false, DownloadOutcome::cancelled);
            return nullptr;
        }
        spdlog::error("Download error: {}", log_text);
        update_download_ui(0, failure, false, true, false, DownloadOutcome::failed);
        return nullptr;
    }
    {
        std::lock_guard lock(download_flow_mutex_);
        download_flow_job_ = job;
    }
    download_manager.store(job);
    if (when_made) {
        run_on_ui(std::move(when_made));
    }
    start_download_thread(job);
    return job;
}

void App::show_Pause_btn() {
    require_ui_thread();
    if (!Pause_btn) {
        new_Pause_btn(15);
    }
    place(Pause_btn, 0.65, 0.44);
}

void App::show_Cancel_btn(int picture_px) {
    require_ui_thread();
    if (!Cancel_btn) {
        new_Cancel_btn(picture_px);
    }
    place(Cancel_btn, 0.685, 0.44);
}

// The button may be the one whose click is being handled, so it goes at the next turn of the
// event loop; for the flows it is gone at once.
void App::destroy_Pause_btn() {
    require_ui_thread();
    if (QPushButton* button = Pause_btn) {
        Pause_btn = nullptr;
        button->hide();
        button->deleteLater();
    }
}

void App::destroy_Cancel_btn() {
    require_ui_thread();
    if (QPushButton* button = Cancel_btn) {
        Cancel_btn = nullptr;
        button->hide();
        if (cancel_click_under_way_) {
            removed_cancel_btn_ = button; // the click's handler deletes it as it returns
        } else {
            button->deleteLater();
        }
    }
}

void App::show_progress_area(double bar_rely) {
    require_ui_thread();
    progress_indeterminate(false);
    place(progressbarD, 0.5, bar_rely);
    place(download_status, 0.5, 0.5);
    place(InstallingText, 0.5, 0.4);
}

// ---- The Download worker ----

void App::download_in_background() {
    SystemManager system;
    const json version = system.get_info("game_version");
    if (ask_question("Download ?", "Do you want to install the game Vexhollow v " + value_text(version) + " ? ") !=
        "Yes") {
        return;
    }
    if (!network_and_space_ok(kInstallSpace, "Not enough disk space! The game requires at least 5GB of free space.")) {
        return;
    }
    DownloadFlow flow(*this);
    if (!flow || !lock_game_folder()) {
        return;
    }
    // Read by a cancel from here on, before the job exists.
    download_is_update = false;

    run_on_ui([this] {
        show_progress_area(0.44);
        InstallingText->setText(QStringLiteral("Loading ..."));
        Download_btn->setEnabled(false);
        Select_path->setEnabled(false);
        if (Pause_btn) {
            place(Pause_btn, 0.65, 0.44);
            Pause_btn->setEnabled(true);
            Pause_btn->setText(QString());
            set_button_picture(Pause_btn, ImageTK(IMG_ICON_PATH(), "pause-icon.png", QSize(15, 15)));
        } else {
            show_Pause_btn();
        }
        // From the moment the download is asked for: the job's first request may take long.
        show_Cancel_btn(15);
        InstallingText->setText(QStringLiteral("File configuration..."));
    });

    // The folder the lock guards, whatever the data file names by now.
    const std::string folder = locked_install_folder();
    try {
        fs::create_directories(path_from_utf8(layout::game_folder(folder)));
    } catch (const std::exception& e) {
        install_folder_unusable(e);
        run_on_ui([this] {
            Download_btn->setEnabled(true);
            Select_path->setEnabled(true);
        });
        return;
    }
    // A cancel cuts the wait short; the job is then not made.
    wait_unless_stopped(timing_.worker_wait, download_flow_stop_token());

    start_game_download(folder, false, version, [this] {
        InstallingText->setText(QString());
        taskbar_progress->setProgress(0);
        taskbar_progress->setState(gui::TaskbarState::normal);
    });
}

// ---- The progress callback ----

void App::update_download_ui(double progress, const std::string& status_text, bool completed, bool failed,
                             bool connecting, std::optional<DownloadOutcome> outcome) {
    if (connecting) {
        run_on_ui([this, status_text] {
            place(download_status, 0.5, 0.489);
            download_status->setText(q(status_text));
        });
        return;
    }

    run_on_ui([this, progress, status_text] {
        progress_set(progress / 100.0);
        download_status->setText(q(status_text));
        taskbar_progress->setProgress(static_cast<int>(progress));
    });
    if (!completed && !failed) {
        return;
    }

    const bool cancelled = failed && outcome == DownloadOutcome::cancelled;
    // A cancelled update ends where it started: the installed game, waiting for its update.
    const bool cancelled_update = cancelled && download_is_update;
    // This is the job's one final report: the flow is given back on every road from here, also
    // when the post-processing fails.
    struct FlowBack {
        App& window;
        ~FlowBack() {
            window.download_manager.store(nullptr);
            // Only now may another flow store its job: this report would otherwise empty the field under it.
            window.end_download_flow();
        }
    } flow_back{*this};

    run_on_ui([this] {
        show_Pause_btn();
        Pause_btn->setEnabled(false);
        // Nothing is left to cancel.
        destroy_Cancel_btn();
        Download_btn->setEnabled(true);
        Select_path->setEnabled(true);
        download_status->setText(QString());
    });
    auto show_failure = [this](const std::string& text, bool keep_installed_game) {
        run_on_ui([this, text, keep_installed_game] {
            taskbar_progress->setState(gui::TaskbarState::error);
            InstallingText->setText(q(text));
            ResetButton->setEnabled(true);
            destroy_Pause_btn();
            if (keep_installed_game) {
                Play_btn->setEnabled(false);
                Download_btn->setEnabled(false);
                Select_path->setEnabled(false);
                Update->setEnabled(true);
            }
        });
    };
    if (completed) {
        run_on_ui([this] {
            taskbar_progress->setState(gui::TaskbarState::done);
            InstallingText->setText(QStringLiteral("Download completed successfully."));
        });
        try {
            process_downloaded_file();
        } catch (const std::exception& e) {
            // The post-processing reports its own failures; one that escapes it is shown as a
            // failed download, since no other report of this job follows.
            spdlog::error("Error processing downloaded file: {}", e.what());
            show_failure(std::string("Error: ") + e.what(), false);
            return;
        }
        run_on_ui([this] { destroy_Pause_btn(); });
    } else {
        if (!cancelled) {
            // The next download starts from zero; a cancel's clean-up is the cancel's own. The flow's
            // lock is still held here.
            remove_failed_download(download_install_folder_);
        }
        show_failure(status_text, cancelled_update);
    }
}

// ---- The post-processing ----

void App::process_downloaded_file() {
    auto installation_failed = [this](const std::string& text) {
        spdlog::error("Error processing downloaded file: {}", text);
        Error("Installation failed: " + text);
        run_on_ui([this] {
            progress_indeterminate(false);
            ResetButton->setEnabled(true);
            progressbarD->hide();
            InstallingText->hide();
            download_status->hide();
            destroy_Pause_btn();
            destroy_Cancel_btn();
            // The download itself went well, but the game is not installed.
            taskbar_progress->setState(gui::TaskbarState::error);
        });
    };
    // The flow's folder, which its lock guards; the game is recorded only while the data file
    // still names it (another launcher's Folder_select may have chosen another one meanwhile).
    std::string folder = download_install_folder_;
    try {
        const std::string recorded = install_folder();
        if (folder.empty()) {
            folder = recorded; // no flow named one
        } else if (!same_folder(recorded, folder)) {
            installation_failed(folder_changed(recorded, folder));
            return;
        }
    } catch (const std::exception& e) {
        installation_failed(e.what());
        return;
    }

    GameInstall::Reports reports;
    reports.step = [this](GameInstall::Step step) {
        switch (step) {
        case GameInstall::Step::extracting:
            run_on_ui([this] {
                destroy_Pause_btn();
                destroy_Cancel_btn();
                Download_btn->setEnabled(false);
                Select_path->setEnabled(false);
                InstallingText->setText(QStringLiteral("Extracting files..."));
                progress_indeterminate(true);
            });
            break;
        case GameInstall::Step::swapping:
            run_on_ui([this] { InstallingText->setText(QStringLiteral("Renaming dependencies...")); });
            break;
        case GameInstall::Step::cleaning_up:
            run_on_ui([this] { InstallingText->setText(QStringLiteral("Cleaning up...")); });
            break;
        case GameInstall::Step::recording:
            run_on_ui([this] {
                progress_indeterminate(false);
                progress_set(1.0);
            });
            break;
        }
    };
    // The bar stays indeterminate while extracting; the bytes go to the debug log, a line a tenth.
    reports.bytes = [last_tenth = -1](std::uintmax_t done, std::uintmax_t total) mutable {
        const int tenth = total > 0 ? static_cast<int>(done * 10 / total) : -1;
        if (tenth != last_tenth) {
            last_tenth = tenth;
            spdlog::debug("Extracted {} of {} bytes of the game archive.", done, total);
        }
    };

    // A launcher that takes no lock (one setting an unreadable data file up anew) may name another
    // folder while the game is extracted: it is then not recorded there.
    reports.may_record = [this, folder] {
        if (const std::string recorded = install_folder(); !same_folder(recorded, folder)) {
            throw std::runtime_error(folder_changed(recorded, folder));
        }
    };

    // Closing the window asks the extraction to stop where it is.
    const InstallOutcome outcome =
        GameInstall(folder, path_appdata, download_started_for_).install_archive(life_->stop_token(), reports);
    switch (outcome.state) {
    case InstallOutcome::State::stopped:
        spdlog::info("The window was closed while the game archive was extracted; the installation stops here.");
        return;
    case InstallOutcome::State::failed:
        installation_failed(outcome.text);
        return;
    case InstallOutcome::State::installed:
        break;
    }
    try {
        run_on_ui([this] {
            ResetButton->setEnabled(true);
            Play_btn->setEnabled(true);
            progressbarD->hide();
            InstallingText->hide();
            download_status->hide();
        });
        post_to_ui([] {
            gui::show_message_box(
                {"Installation Complete", "The game has been successfully installed.", "check", 80, {"OK"}});
        });
        UpdateText();
    } catch (const std::exception& e) {
        installation_failed(e.what());
    } catch (...) {
        installation_failed("unknown error");
    }
}

} // namespace vxh::app
