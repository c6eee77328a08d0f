#include "Class/download_manager.h"

#include "platform/http_client.h"
#include "platform/segmented_downloader.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vxh {

namespace {

constexpr const char* kUnknownError = "unknown error";

// Failures worth another start attempt: the server could not be reached, answered
// with an error status, or did not answer in time.
bool is_retryable(const http::HttpError& e) {
    return e.kind() == http::ErrorKind::connection || e.kind() == http::ErrorKind::status ||
           e.kind() == http::ErrorKind::timeout;
}

} // namespace

DownloadManager::DownloadManager(std::string address, std::string destination, ProgressCallback callback,
                                 DownloaderFactory factory, Timing timing, std::stop_token stop)
    : url(std::move(address)), dest_folder(std::move(destination)), update_ui_callback(std::move(callback)),
      factory_(factory ? std::move(factory) : DownloaderFactory(make_segmented_downloader)), timing_(timing) {
    if (stop.stop_possible()) {
        owner_stop_.emplace(stop, [this] { give_up(); });
    }
    set_downloader(make_downloader());
}

std::shared_ptr<FileDownloader> DownloadManager::downloader() const {
    std::lock_guard lock(downloader_mutex_);
    return downloader_;
}

std::string DownloadManager::downloader_status() const {
    return downloader()->status();
}

DownloadStatus DownloadManager::downloader_state() const {
    return downloader()->state();
}

const char* pause_answer_text(PauseAnswer answer) {
    return answer == PauseAnswer::paused ? "paused" : "resumed";
}

std::unique_ptr<FileDownloader> DownloadManager::make_downloader() {
    return factory_(url, dest_folder, timeout, stop_.get_token());
}

void DownloadManager::set_downloader(std::unique_ptr<FileDownloader> dl) {
    if (!dl) {
        throw std::logic_error("The downloader factory returned no downloader.");
    }
    std::shared_ptr<FileDownloader> shared(std::move(dl));
    std::lock_guard lock(downloader_mutex_);
    downloader_.swap(shared);
    // The old downloader (if nobody else holds it) is destroyed after the lock is released.
}

void DownloadManager::report(double progress, const std::string& status, ProgressFlags flags) const {
    update_ui_callback(progress, status, flags);
}

void DownloadManager::wait(std::chrono::milliseconds duration) const {
    if (timing_.sleep) {
        timing_.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void DownloadManager::wait_between_attempts() {
    if (cancel_won()) {
        return;
    }
    if (timing_.sleep) {
        timing_.sleep(timing_.retry_wait);
        return;
    }
    std::mutex mutex;
    std::condition_variable_any woken; // by the stop request alone
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop_.get_token(), timing_.retry_wait, [] { return false; });
}

std::string DownloadManager::timeout_text() const {
    return fmt::format("Connection timed out after {} attempts. Please check your network or try again later.",
                       max_retries);
}

std::optional<std::string> DownloadManager::start_download() {
    if (started_.exchange(true)) {
        throw std::logic_error("start_download may run only once per DownloadManager.");
    }
    Ending ending;
    try {
        report(0, "Connecting to server...", {.connecting = true});
        start_with_retries();
        const auto dl = downloader(); // no more swaps from here on
        poll_until_done(*dl);
        ending = ending_of(*dl);
    } catch (...) {
        ending = ending_of(std::current_exception());
    }
    ending = decided(std::move(ending));
    report_end(ending);
    return ending.result;
}

void DownloadManager::start_with_retries() {
    // At least one attempt, even if max_retries was set below 1: polling a downloader
    // that never started would never end.
    for (;;) {
        if (cancel_won()) {
            return; // no attempt after a cancel
        }
        try {
            if (downloader()->state() != DownloadStatus::ready) {
                set_downloader(make_downloader());
            }
            const auto dl = downloader();
            dl->start();
            // A cancel that came while connecting may have found nothing to stop; stop the
            // transfer just started so none runs on after the job reports the cancellation.
            if (cancel_won()) {
                halt(*dl);
            }
            return;
        } catch (const http::HttpError& e) {
            // After a cancel the failure is the cancel's doing (or no longer matters).
            if (cancel_won() || !is_retryable(e)) {
                throw;
            }
            ++retry_count;
            if (retry_count >= max_retries) {
                throw;
            }
            report(0, fmt::format("Connection timed out. Retrying ({}/{})...", retry_count, max_retries),
                   {.connecting = true});
            wait_between_attempts();
        }
    }
}

void DownloadManager::poll_until_done(FileDownloader& dl) {
    while (!dl.is_finished() && dl.errors().empty() && !cancel_won()) {
        wait(timing_.poll);
        try {
            const double progress = dl.progress() * 100;
            const auto speed = dl.speed_text();
            const auto downloaded = dl.downloaded_text();
            const auto total = dl.total_text();
            const auto remaining = dl.remaining_text();
            const auto percentage = fmt::format("{:.2f}%", progress);
            const auto status_text = fmt::format("Speed: {} | Downloaded: {} of {} ({}) {} left", speed, downloaded,
                                                 total, percentage, remaining);
            report(progress, status_text);
        } catch (const std::exception& e) {
            spdlog::error("Error updating download status: {}", e.what());
            wait(timing_.after_failed_round);
        } catch (...) {
            spdlog::error("Error updating download status: {}", kUnknownError);
            wait(timing_.after_failed_round);
        }
    }
}

DownloadManager::Ending DownloadManager::cancelled() const {
    return {{DownloadOutcome::cancelled, "Download cancelled by user."}, std::nullopt, std::nullopt};
}

DownloadManager::Ending DownloadManager::ending_of(FileDownloader& dl) {
    if (cancel_won()) {
        return cancelled();
    }
    if (dl.is_successful() && dl.errors().empty()) {
        return {{DownloadOutcome::completed, "Download completed successfully."}, std::nullopt, dl.destination()};
    }
    std::string error_msg = "Download failed";
    const auto errors = dl.errors();
    if (!errors.empty()) {
        error_msg += ": " + errors.front();
    }
    // A transfer that failed once under way is as much an error for the log as a failed start.
    return {{DownloadOutcome::failed, error_msg}, error_msg, std::nullopt};
}

DownloadManager::Ending DownloadManager::ending_of(const std::exception_ptr& error) const {
    // Whatever failed once the job was cancelled (a request given up, a start cut short), the
    // user asked for the end: it is the cancel's.
    if (cancel_won()) {
        return cancelled();
    }
    auto failed = [](std::string text, std::string log_text) {
        return Ending{{DownloadOutcome::failed, std::move(text)}, std::move(log_text), std::nullopt};
    };
    try {
        std::rethrow_exception(error);
    } catch (const http::HttpError& e) {
        if (e.kind() == http::ErrorKind::timeout) {
            return failed(timeout_text(), timeout_text());
        }
        if (is_retryable(e)) {
            const auto text = std::string("Unable to connect: ") + e.what();
            return failed(text, text);
        }
        return failed(std::string("Error: ") + e.what(), e.what());
    } catch (const std::exception& e) {
        return failed(std::string("Error: ") + e.what(), e.what());
    } catch (...) {
        return failed(std::string("Error: ") + kUnknownError, kUnknownError);
    }
}

DownloadManager::Ending DownloadManager::decided(Ending ending) {
    if (ending.end.outcome == DownloadOutcome::cancelled) {
        return ending;
    }
    Decision open = Decision::open;
    if (decision_.compare_exchange_strong(open, Decision::ended)) {
        return ending;
    }
    // A cancel came between the job's last look at it and here (its transfer may even have
    // completed meanwhile): the cancel's clean-up is under way, so the end is the cancel's.
    return cancelled();
}

void DownloadManager::report_end(const Ending& ending) {
    ended_ = true;
    const DownloadEnd& end = ending.end;
    // The window's work on the end (the post-processing runs inside the completed report) may
    // fail; that is its own failure, not another end of the download.
    try {
        if (end.outcome == DownloadOutcome::completed) {
            report(100, end.text, {.completed = true, .outcome = end.outcome});
        } else {
            report(0, end.text, {.failed = true, .outcome = end.outcome});
        }
    } catch (const std::exception& e) {
        spdlog::error("Error in the download's final report: {}", e.what());
    } catch (...) {
        spdlog::error("Error in the download's final report: {}", kUnknownError);
    }
    if (ending.log_text) {
        spdlog::error("Download error: {}", *ending.log_text);
    }
}

bool DownloadManager::has_ended() const {
    return ended_;
}

std::string DownloadManager::pause_download() {
    return pause_answer_text(toggle_pause());
}

PauseAnswer DownloadManager::toggle_pause() {
    const auto dl = downloader();
    if (dl->state() == DownloadStatus::paused) {
        dl->resume();
        return PauseAnswer::resumed;
    }
    dl->pause();
    return PauseAnswer::paused;
}

bool DownloadManager::cancel_download() {
    if (!give_up()) {
        return false;
    }
    halt(*downloader());
    return true;
}

bool DownloadManager::give_up() {
    Decision open = Decision::open;
    if (!decision_.compare_exchange_strong(open, Decision::cancelled) && open != Decision::cancelled) {
        return false; // the job decided its end first
    }
    is_cancelled = true;
    // Reaches what stop() does not: a request still waiting for the server, a start still
    // connecting, and the wait between attempts.
    stop_.request_stop();
    return true;
}

bool DownloadManager::cancel_won() const {
    return decision_ == Decision::cancelled;
}

void DownloadManager::halt(FileDownloader& dl) {
    try {
        // The downloader stops only a running transfer, so a paused one is resumed first.
        if (dl.state() == DownloadStatus::paused) {
            dl.resume();
            wait(timing_.cancel_resume);
        }
        dl.stop();
    } catch (const std::exception& e) {
        spdlog::error("Error during download cancellation: {}", e.what());
    } catch (...) {
        spdlog::error("Error during download cancellation: {}", kUnknownError);
    }
}

} // namespace vxh
