#pragma once
// The launcher's main window: the game's pictures, the Play/Download/Update/Select path/Reset
// buttons, the three icon buttons of the top row, the information labels, and the install,
// update, pause, cancel, close, reset and play flows.
//
// Threads. Widgets are touched on the UI thread only. The Download, Update and Reset buttons
// each start one worker thread (start_worker); the install and update flows run the download
// job on a download thread of its own. Those threads call the window's methods directly; every
// widget change they need goes through post_to_ui / run_on_ui, every question through
// ask_question. A thread other than the UI thread holds a lease on the window (life()) for as
// long as it uses it, so the object is never destroyed under it; reports that arrive after the
// window started closing are dropped.
//
// Create the window with new: it deletes itself once closed (Qt::WA_DeleteOnClose).

#include "Class/cache_manager.h"
#include "Class/download_manager.h"
#include "Class/file_manager.h"
#include "app/game_status.h"
#include "app/stored_values.h"
#include "app/window_life.h"
#include "platform/file_downloader.h"
#include "platform/file_lock.h"

#include <QImage>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

class QAbstractButton;
class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace vxh::test {
class AppTestPeer;
}

namespace vxh::gui {
class TaskbarProgress;
}

namespace vxh::app {

// A picture file that is missing or is not a picture.
class PictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The main window's fixed waits; tests shorten them.
struct AppTiming {
    std::chrono::milliseconds worker_wait{500};  // install worker, after creating the game folder
    std::chrono::milliseconds cancel_wait{500};  // end of a cancel of a running download
    std::chrono::milliseconds close_wait{500};   // after cancelling the download on close
    std::chrono::milliseconds delete_wait{3000}; // before a folder tree is deleted
    DownloadTiming download{};                   // handed to each DownloadManager
    DownloaderFactory downloader_factory{};      // empty: the segmented downloader
};

class App : public QWidget {
    Q_OBJECT

public:
    using Timing = AppTiming;

    // What Display_Image answers: the label, the opened picture at the file's own resolution,
    // and the display size that was asked for.
    struct ShownImage {
        QLabel* Setimage = nullptr;
        QImage image;
        QSize original_size;
    };

    using Life = WindowLife<App>;

    // UI thread. Builds the whole window; failures (a picture that cannot be opened, a data file
    // that is not valid JSON or has no "path" text) propagate and no window is left behind.
    explicit App(Timing timing = {});
    ~App() override;

    // ---- Message boxes and error reporting (any thread unless noted) ----

    // Error box; returns at once. From another thread the box is queued for the UI thread.
    void Error(const std::string& text);
    // Question with "Yes" and "Cancel"; blocks only the calling thread. The pressed option's
    // text, or nullopt when the box was closed (or the window is going away).
    std::optional<std::string> ask_question(const std::string& title, const std::string& text);
    // UI thread: the server's latest alert (the info button's command).
    void Information();
    // UI thread: the handler for failures raised in the window's callbacks: an error box, then
    // the process-wide hook's critical log line.
    void show_error(std::exception_ptr error);
    // Runs fn; a failure it raises goes to show_error (the window's callback-failure handler).
    void run_callback(const std::function<void()>& fn);

    // ---- Pictures and hover effects ----

    // The picture firstJoinPath/imagePath at the display size `size` (any thread; a QImage so
    // that workers may make one). Throws PictureError when the file is missing or no picture.
    QImage ImageTK(const std::string& firstJoinPath, const std::string& imagePath, QSize size) const;
    // UI thread: a new label showing the picture at `size`, centred at (x, y) of the window.
    ShownImage Display_Image(const std::string& firstJoinPath, const std::string& imagePath, QSize size, double x,
                             double y);
    // UI thread: the picture grows by 5 x 5 pixels about its centre while the pointer is over it.
    void Hover_Image(QLabel* widget, const QImage& image_obj, QSize original_size);
    // UI thread: a pulsing picture (1.0 down to 0.97 and up to 1.01, one step per 70 ms) for as
    // long as the window exists. Nothing calls it.
    void Animate_Image(const std::string& firstJoinPath, const std::string& imagePath, QSize size, double x, double y);

    // ---- Install folder, labels and path shortening ----

    // UI thread: the Select path command.
    void Folder_select();
    // Refreshes the path, launcher-version, game-version and download-count labels; runs its
    // reads and its web query on the caller's thread.
    void UpdateText();
    // The path label's text: one line up to 44 code points, else two.
    static std::string short_path(const std::string& path);
    // Writes the data file's entries as one console line. Nothing calls it.
    void Admin();

    // Test seam for the folder picker: while set, it is asked instead of the dialog and answers
    // the chosen folder, or the empty text for a cancelled dialog.
    using FolderPicker = std::function<std::string()>;
    static void set_folder_picker(FolderPicker picker);

    // ---- Links ----
    void join_discord_server();
    void open_the_website();

    // ---- Flows ----
    // Install (Download worker, progress callback, post-processing).
    void download_in_background();
    // outcome: how the download ended, on its final report (a failed report is a failure unless it
    // says cancelled).
    void update_download_ui(double progress, const std::string& status_text, bool completed = false,
                            bool failed = false, bool connecting = false,
                            std::optional<DownloadOutcome> outcome = std::nullopt);
    void process_downloaded_file();
    // Update worker.
    void update_in_background();
    // Pause, cancel and close (UI thread).
    void pause_download();
    void cancel_download_OnClick();
    void Cancel_btn_PLZ();
    void on_closing();
    // Reset worker and the Play command.
    void Reset();
    void Laungame();

    // ---- Fields ----
    std::string main_drive_path; // the default install root
    std::string path_appdata;    // the data file's path
    json game_status;            // as read at construction; never refreshed
    json current_path;           // mirrors the data file's "path"
    std::unique_ptr<gui::TaskbarProgress> taskbar_progress;
    // The running job, or null. Set by the workers, cleared by the download thread, read by the
    // UI thread's pause/cancel/close handlers: take it once with load() and use that copy.
    std::atomic<std::shared_ptr<DownloadManager>> download_manager;
    // Whether that job replaces the installed game (Update) rather than installing it: a cancelled
    // update keeps the installed game. Set by the worker before the job starts.
    std::atomic<bool> download_is_update{false};

    // Widgets, owned by the window (Qt's parent tree).
    QPushButton* Info_btn = nullptr;
    QPushButton* PatchNote = nullptr;
    QPushButton* Play_btn = nullptr;
    QPushButton* Download_btn = nullptr;
    QPushButton* Update = nullptr;
    QPushButton* Select_path = nullptr;
    QPushButton* ResetButton = nullptr;
    // Destroyed and re-created by the flows: "exists" is a non-null QPointer.
    QPointer<QPushButton> Pause_btn;
    QPointer<QPushButton> Cancel_btn;
    QProgressBar* progressbarD = nullptr;
    QLabel* txt_path = nullptr;
    QLabel* txt_credit = nullptr;
    QLabel* download_count = nullptr;
    QLabel* version_launcher = nullptr;
    QLabel* version_game = nullptr;
    QLabel* InstallingText = nullptr;
    QLabel* download_status = nullptr;

    QLabel* image_lobby = nullptr;
    QImage image_obj_lobby;
    QSize image_size_lobby;
    QLabel* image_zw = nullptr;
    QImage image_obj_zw;
    QSize original_size_zw;

    // Service instances of the window (stateless but for the delete wait).
    CacheSysteme data;
    FileManager file_manager;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The tests drive the flow helpers below through their peer (tests/support/app_test_peer.h).
    friend class vxh::test::AppTestPeer;

    // ---- Helpers for the flows ----

    // Runs fn on the UI thread later (also when called there); dropped once the window is
    // going away. Failures of fn go to the process-wide hook's log line.
    void post_to_ui(std::function<void()> fn);
    // Runs fn now on the UI thread, else as post_to_ui.
    void run_on_ui(std::function<void()> fn);
    // Runs fn on the UI thread and waits; false (fn not run) once the window is going away.
    // Exceptions of fn reach the caller.
    bool run_on_ui_and_wait(const std::function<void()>& fn);

    // Starts `flow` on a new ordinary worker thread that holds a lease on the window for its
    // whole run. Failures that escape the flow go to the thread hook.
    void start_worker(void (App::*flow)());
    // Runs job->start_download() on a detached download thread; the process does not wait for it.
    void start_download_thread(std::shared_ptr<DownloadManager> job);
    // The progress callback to hand to a DownloadManager: it calls update_download_ui while the
    // window lives and does nothing after.
    DownloadManager::ProgressCallback progress_callback();

    // Connects a button's click to a command of this window, failures going to show_error.
    void connect_command(QAbstractButton* button, void (App::*command)());
    void connect_command(QAbstractButton* button, std::function<void()> command);

    // New Pause and Cancel buttons (hidden, no text, their picture at picture_px square), stored
    // in Pause_btn / Cancel_btn. UI thread.
    QPushButton* new_Pause_btn(int picture_px = 15);
    QPushButton* new_Cancel_btn(int picture_px = 15);
    // A button's picture: the icon at its display size.
    static void set_button_picture(QAbstractButton* button, const QImage& picture);

    // UI thread. The Pause / Cancel button shown at its place beside the progress bar; created
    // first when it does not exist (a new Cancel button gets its picture at picture_px).
    void show_Pause_btn();
    void show_Cancel_btn(int picture_px = 15);
    // UI thread. Removes the button when it exists; safe from within the button's own click.
    void destroy_Pause_btn();
    void destroy_Cancel_btn();
    // UI thread. The progress bar (determinate) at (0.5, bar_rely), the status label at (0.5, 0.5)
    // and the installing label at (0.5, 0.4).
    void show_progress_area(double bar_rely);

    // The install folder: the data file's "path", read afresh; throws std::runtime_error when the
    // data file holds no text there. The paths below it are those of the install layout (layout::).
    std::string install_folder();
    // The window's one download flow (install or update): a worker takes it once its checks have
    // passed, and stops when another flow holds it (a second click before the first flow disabled
    // its button): two jobs would write the same archive. It stays taken while the worker runs
    // and, once the worker has made its job, until the job's final report (update_download_ui);
    // the last of the two gives it back. Reset takes it as well, so that no job starts under it.
    class DownloadFlow {
    public:
        // A worker: takes the flow only when it is free.
        explicit DownloadFlow(App& window);
        // Reset: stops the job of the flow that holds it (also one its worker is about to make)
        // and waits until that flow has ended; not taken only when the window closes meanwhile.
        struct StopOthers {};
        DownloadFlow(App& window, StopOthers);
        ~DownloadFlow();
        DownloadFlow(const DownloadFlow&) = delete;
        DownloadFlow& operator=(const DownloadFlow&) = delete;
        explicit operator bool() const { return held_; }

    private:
        App& window_;
        bool held_;
    };

    // Worker threads, right after taking the DownloadFlow: locks the game folder of the install
    // folder against other launchers (two would share the archive and the staging folder). The
    // lock goes with the flow, so a job holds it until its final report. False, after an error
    // box and with nothing changed, when another launcher holds it or the lock cannot be taken
    // (the folder cannot be made, the lock file cannot be opened): unlocked, nothing is safe.
    bool lock_game_folder();
    // Reset, holding the DownloadFlow: the same lock, so that the game folder is never deleted
    // under another launcher (no folder is made for it). False, after an error box and with
    // nothing changed, when another launcher holds it or it cannot be taken. True without the lock
    // when there is no game folder and no lock can be had beside it (no install folder recorded,
    // one that is gone or one this user may not write to).
    bool lock_game_folder_for_reset();
    // Keeps a lock just taken for the flow, or, when another launcher holds it (no lock), says so in
    // the log (`refused`: what is not done) and in the "Another installation..." box.
    // install_folder: the one whose game folder the lock guards, where the flow then works.
    bool keep_game_folder_lock(std::optional<FileLock> lock, const std::string& install_folder, const char* refused);
    // The install folder whose game folder the flow's lock guards. The flow works there to its end,
    // whatever another launcher's Folder_select writes into the shared data file meanwhile.
    std::string locked_install_folder();
    // The lock of the game folder over a cancel's clean-up (UI thread). Made before the job is
    // asked to stop: it keeps the flow's own lock, which the job's final report would otherwise
    // give back while the clean-up still waits to delete.
    class CleanUpLock {
    public:
        explicit CleanUpLock(App& window);
        ~CleanUpLock();
        CleanUpLock(const CleanUpLock&) = delete;
        CleanUpLock& operator=(const CleanUpLock&) = delete;
        // True when the game folder of install_folder is locked for the clean-up: by the flow's
        // lock, else by one taken now. False when another launcher holds it. Throws when it cannot
        // be taken (see GameInstall::lock_game_folder).
        bool lock(const std::string& install_folder);
        // The install folder whose game folder the clean-up may change: the flow's, while it shares
        // the flow's lock; else the data file's.
        std::string install_folder() const;

    private:
        App& window_;
        bool shares_flow_ = false;
        std::string flow_folder_;
        std::optional<FileLock> own_;
    };

    // Worker threads. Makes the job that fetches the game archive into the game folder, stores it
    // in download_manager (with download_is_update), runs when_made on the UI thread and starts the
    // job on its download thread, so that its reports come after when_made's changes. When the
    // server refuses already while the job is made, that is reported as a failed download (through
    // update_download_ui) and the answer is null; so is a flow stopped (Cancel, Reset, closing)
    // before its job could be made, reported as cancelled. started_for: the server's game version
    // when the flow began, recorded when the server no longer tells it after the install.
    std::shared_ptr<DownloadManager> start_game_download(const std::string& install_folder, bool is_update,
                                                         json started_for = nullptr,
                                                         std::function<void()> when_made = {});
    // Cancels the download flow under way, at whatever stage it is: its job, or the job that its
    // worker is still making (the job's first request still out) or about to make. True when the
    // cancel won: the flow's download ends as cancelled, and nothing of it runs on. False when no
    // download flow is under way (none, or Reset's), or when it decided its end first (its job
    // completed or failed, or could not be made): then nothing changes. `flow`: the flow the cancel
    // was asked about (download_flow_now() when its question was put); a later flow is left alone.
    // Any thread.
    bool cancel_download_flow(std::uint64_t flow);
    // The number of the flow under way or last ended; each flow taken gets the next one.
    std::uint64_t download_flow_now();

    // The progress bar works in steps of 1/kProgressSteps: value 0..1 in, 0..1 out.
    static constexpr int kProgressSteps = 10000;
    void progress_set(double fraction);
    double progress_value() const;
    // Indeterminate mode animates on its own; leaving it stops the animation.
    void progress_indeterminate(bool on);

    // UI thread: closes and deletes the window without asking (end of on_closing, Play).
    void destroy_window();

    const std::shared_ptr<Life>& life() const { return life_; }
    const Timing& timing() const { return timing_; }

    // UI thread, right after a question was answered in a handler that is about to block: runs the
    // event loop briefly without user input, so that the box is taken off the screen and the
    // window redrawn first.
    void let_answered_box_vanish();

    // Widgets belong to the UI thread: every widget helper starts with this check, so a widget
    // touched from a worker fails at once (std::logic_error) instead of now and then.
    static void require_ui_thread();
    // The checks of both download workers: the network, then more than `bytes` free where the
    // game goes. False, after the error box, when one fails.
    bool network_and_space_ok(std::uintmax_t bytes, const std::string& short_of_space);
    // Worker threads: the install folder cannot be used (gone, not writable, the game folder
    // blocked). Shows the failure's own text, which names the folder, and takes the progress
    // area and the Pause and Cancel buttons away again; the caller gives its buttons back.
    void install_folder_unusable(const std::exception& failure);
    void build_buttons();
    void build_labels();
    void apply_state_table();
    // The label texts of UpdateText, each read afresh.
    std::string path_label_text();
    std::string version_game_label_text();
    std::string download_count_label_text();

    Timing timing_;
    // Device pixel ratio the pictures are made for (read once on the UI thread).
    qreal picture_dpr_ = 1.0;
    bool in_close_event_ = false;
    // Guards download_flow_holders_, download_flow_number_, download_flow_stop_, download_flow_downloads_,
    // download_flow_job_, download_flow_refused_, and game_folder_lock_ (with its folder) while the
    // flow ends.
    std::mutex download_flow_mutex_;
    // Who holds the DownloadFlow: nobody (0), the worker or Reset, and the job the worker made.
    int download_flow_holders_ = 0;
    // Counts the flows taken, so that a cancel asked about one never reaches the next.
    std::uint64_t download_flow_number_ = 0;
    // A new one for each flow. The flow's job is made under its token, so that a cancel, a reset or
    // the window's closing stops the job also while it is still being made (its first request).
    std::stop_source download_flow_stop_;
    // The flow is a download's (its worker's, or its job's), not Reset's: Cancel may stop it.
    bool download_flow_downloads_ = false;
    // The flow's job, once made; a cancel before that goes through download_flow_stop_.
    std::shared_ptr<DownloadManager> download_flow_job_;
    // The flow's job could not be made (the server refused): its end is decided, a cancel comes late.
    bool download_flow_refused_ = false;
    // The install folder of the running download flow; set by its worker before the job starts, read
    // by that job's final report.
    std::string download_install_folder_;
    // The game folder's lock of that flow; only the flow's holders touch it.
    std::optional<FileLock> game_folder_lock_;
    // The install folder whose game folder game_folder_lock_ guards.
    std::string game_folder_lock_folder_;
    // The server's game version when the running download flow began; set by its worker before the
    // job starts, read by that job's post-processing.
    json download_started_for_;
    // Takes the flow when it is free; `download`: for a download (a worker), not for Reset.
    bool take_download_flow(bool download);
    // The job's share of the flow, taken by start_game_download and given back by its final report.
    void share_download_flow();
    // start_game_download, once the job could not be made: true when that is the flow's end, false
    // when a stop came first (the end is then a cancel's).
    bool download_flow_refused();
    // Gives back one share; the last one drops the lock before the flow is free for the next.
    void end_download_flow();
    // Stops the job of the flow under way, whether or not it has been made yet. Any thread.
    void stop_download_flow();
    std::stop_token download_flow_stop_token();
    std::shared_ptr<Life> life_;
    bool close_confirmed_ = false;
    // UI thread. While the Cancel button's click is handled, a Cancel button removed meanwhile (by a
    // final report carried out while the question is open) is only hidden: deleted there, it would
    // go inside the question's nested event loop, under the click still being delivered. The
    // handler deletes it as it returns.
    bool cancel_click_under_way_ = false;
    QPointer<QPushButton> removed_cancel_btn_;
    // Animate_Image reuses one label and one timer.
    QLabel* animation_label_ = nullptr;
    QTimer* animation_timer_ = nullptr;
};

} // namespace vxh::app
