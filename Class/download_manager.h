#pragma once
// One download of one URL into one file: up to three start attempts, a progress
// report about ten times a second, pause/resume/cancel from the UI thread, and one
// final report (completed or failed) through the same callback. A cancel ends the job
// within about a second whatever it waits for (an answer, the wait between attempts).
// A cancel and the job's own end are one decision: whichever comes first wins, and the
// other changes nothing.

#include "platform/file_downloader.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace vxh {

// How a download job ended. A cancelled job reports itself as failed, with its own text.
enum class DownloadOutcome { completed, failed, cancelled };

// At most one flag is set per report.
struct ProgressFlags {
    bool completed = false;
    bool failed = false;
    bool connecting = false;
    // Set on the final report only (with completed or failed): how the job ended.
    std::optional<DownloadOutcome> outcome{};
};

// The job's final report: what happened and the text the window shows.
struct DownloadEnd {
    DownloadOutcome outcome = DownloadOutcome::failed;
    std::string text;
};

// The answer of a click on Pause.
enum class PauseAnswer { paused, resumed };
const char* pause_answer_text(PauseAnswer answer); // "paused" or "resumed"

// The job's fixed waits; tests shorten them.
struct DownloadTiming {
    std::chrono::milliseconds poll{100};               // between two status reports
    std::chrono::milliseconds retry_wait{2000};        // between two start attempts
    std::chrono::milliseconds after_failed_round{500}; // after a status report that threw
    std::chrono::milliseconds cancel_resume{500};      // a paused transfer is resumed, then stopped this much later
    // How every wait is made; empty means std::this_thread::sleep_for. Tests record the waits here.
    std::function<void(std::chrono::milliseconds)> sleep;
};

class DownloadManager {
public:
    // progress is 0..100; called only on the thread that runs start_download.
    using ProgressCallback = std::function<void(double progress, const std::string& status, ProgressFlags flags)>;
    using Timing = DownloadTiming;

    // Creates the first downloader at once, which already contacts the server: its
    // failure (http::HttpError) reaches the caller. An empty factory means the
    // segmented downloader. A stop request on `stop` cancels the job as cancel_download
    // does, and also gives up that first contact while the constructor still waits for
    // it (the constructor then throws): the owner may stop a job it cannot reach yet.
    DownloadManager(std::string url, std::string dest_folder, ProgressCallback update_ui_callback,
                    DownloaderFactory factory = {}, Timing timing = {}, std::stop_token stop = {});

    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // Runs the whole download and returns once it has ended; the path of the written
    // file after success. Every outcome is also reported through the callback, in one
    // final report: a callback that throws on it is logged, and nothing escapes. One run
    // per object: a second call throws std::logic_error.
    std::optional<std::string> start_download();

    // "resumed" when the transfer was paused, else "paused" (also when nothing was
    // running to pause). Downloader errors reach the caller.
    std::string pause_download();
    // The same, typed.
    PauseAnswer toggle_pause();

    // Cancels the job unless it has already decided how it ends. True when the cancel won (or
    // an earlier one did): the job is marked cancelled, the transfer is stopped (a paused one is
    // resumed first, which blocks the caller for Timing::cancel_resume), a request still waiting
    // for the server and the wait between attempts are given up, no attempt starts after it,
    // and the job's final report is the cancel's. False when the job had decided its end
    // (completed or failed) first: then nothing is stopped, and its final report is that end.
    // Errors of the stop are logged, not thrown.
    bool cancel_download();

    // True once the job has begun its final report: from then on it downloads nothing,
    // though the completed report's callback may still be at work.
    bool has_ended() const;

    // The current downloader's status text; "finished" once it has ended, and also
    // while the job waits to retry a failed start.
    std::string downloader_status() const;
    DownloadStatus downloader_state() const;
    // The current downloader; the job replaces it during the start phase.
    std::shared_ptr<FileDownloader> downloader() const;

    const std::string url;
    const std::string dest_folder; // full path of the file to write
    const ProgressCallback update_ui_callback;
    const int timeout = 30; // seconds, handed to every downloader
    // Set once a cancel has won (see cancel_download).
    std::atomic<bool> is_cancelled{false};
    // Written only by the thread running start_download; failed start attempts over
    // the object's life.
    int retry_count = 0;
    int max_retries = 3;

private:
    // How the run ended: the final report, the error log line that goes with it, and the result.
    struct Ending {
        DownloadEnd end;
        std::optional<std::string> log_text;
        std::optional<std::string> result;
    };

    void report(double progress, const std::string& status, ProgressFlags flags = {}) const;
    void start_with_retries();
    void poll_until_done(FileDownloader& dl);
    Ending ending_of(FileDownloader& dl);
    Ending ending_of(const std::exception_ptr& error) const;
    Ending cancelled() const;
    // The job's end as it is reported: `ending`, unless a cancel won before the job could decide.
    Ending decided(Ending ending);
    // Makes the one final report; a callback that throws on it is logged.
    void report_end(const Ending& ending);
    // Resumes a paused transfer (then waits) and stops it; errors are logged.
    void halt(FileDownloader& dl);
    std::unique_ptr<FileDownloader> make_downloader();
    void set_downloader(std::unique_ptr<FileDownloader> dl);
    std::string timeout_text() const;
    void wait(std::chrono::milliseconds duration) const;
    // The wait between two start attempts, cut short by a cancel.
    void wait_between_attempts();
    // The cancel's half of the decision; true when the job's end is (now) the cancel's. Also
    // asks every downloader to give up (stop_).
    bool give_up();
    bool cancel_won() const;

    DownloaderFactory factory_;
    Timing timing_;
    std::atomic<bool> started_{false};
    // Guards the pointer only: the job swaps downloaders while the UI thread pauses,
    // cancels or reads the status; each side works on its own copy of the pointer.
    mutable std::mutex downloader_mutex_;
    std::shared_ptr<FileDownloader> downloader_;
    // Requested by a cancel; every downloader is made with its token, and the wait between
    // attempts watches it. Thread-safe on its own.
    std::stop_source stop_;
    // Who decided how the job ends: nobody yet, a cancel, or the job itself (completed or
    // failed). Taken once, by a compare-and-swap from `open`, so exactly one of them wins.
    enum class Decision { open, cancelled, ended };
    std::atomic<Decision> decision_{Decision::open};
    std::atomic<bool> ended_{false};
    // Links the owner's stop token to give_up; last, so it goes before what it touches.
    std::optional<std::stop_callback<std::function<void()>>> owner_stop_;
};

} // namespace vxh
