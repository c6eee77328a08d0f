#include "Class/download_manager.h"

#include "platform/http_client.h"
#include "platform/segmented_downloader.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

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
                                 DownloaderFactory factory, Timing timing)
    : url(std::move(address)), dest_folder(std::move(destination)), update_ui_callback(std::move(callback)),
      factory_(factory ? std::move(factory) : DownloaderFactory(make_segmented_downloader)), timing_(timing) {
    set_downloader(factory_(url, dest_folder, timeout));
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

std::string DownloadManager::timeout_text() const {
    return fmt::format("Connection timed out after {} attempts. Please check your network or try again later.",
                       max_retries);
}

std::optional<std::string> DownloadManager::start_download() {
    if (started_.exchange(true)) {
        throw std::logic_error("start_download may run only once per DownloadManager.");
    }
    try {
        report(0, "Connecting to server...", {.connecting = true});
        start_with_retries();
        const auto dl = downloader(); // no more swaps from here on
        poll_until_done(*dl);
        return finish(*dl);
    } catch (const http::HttpError& e) {
        if (e.kind() == http::ErrorKind::timeout) {
            const auto text = timeout_text();
            fail(text, text);
        } else if (is_retryable(e)) {
            const auto text = std::string("Unable to connect: ") + e.what();
            fail(text, text);
        } else {
            fail(std::string("Error: ") + e.what(), e.what());
        }
    } catch (const std::exception& e) {
        fail(std::string("Error: ") + e.what(), e.what());
    } catch (...) {
        fail(std::string("Error: ") + kUnknownError, kUnknownError);
    }
    return std::nullopt;
}

void DownloadManager::start_with_retries() {
    // At least one attempt, even if max_retries was set below 1: polling a downloader
    // that never started would never end.
    for (;;) {
        try {
            if (downloader()->state() != DownloadStatus::ready) {
                set_downloader(factory_(url, dest_folder, timeout));
            }
            const auto dl = downloader();
            dl->start();
            // A cancel that came while connecting found nothing to stop; stop the transfer
            // just started so none runs on after the job reports the cancellation.
            if (is_cancelled) {
                halt(*dl);
            }
            return;
        } catch (const http::HttpError& e) {
            if (!is_retryable(e)) {
                throw;
            }
            ++retry_count;
            if (retry_count >= max_retries) {
                throw;
            }
            report(0, fmt::format("Connection timed out. Retrying ({}/{})...", retry_count, max_retries),
                   {.connecting = true});
            wait(timing_.retry_wait);
        }
    }
}

void DownloadManager::poll_until_done(FileDownloader& dl) {
    while (!dl.is_finished() && dl.errors().empty() && !is_cancelled) {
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

std::optional<std::string> DownloadManager::finish(FileDownloader& dl) {
    if (is_cancelled) {
        report_end({DownloadOutcome::cancelled, "Download cancelled by user."});
        return std::nullopt;
    }
    if (dl.is_successful() && dl.errors().empty()) {
        report_end({DownloadOutcome::completed, "Download completed successfully."});
        return dl.destination();
    }
    std::string error_msg = "Download failed";
    const auto errors = dl.errors();
    if (!errors.empty()) {
        error_msg += ": " + errors.front();
    }
    report_end({DownloadOutcome::failed, error_msg});
    return std::nullopt;
}

void DownloadManager::report_end(const DownloadEnd& end) const {
    if (end.outcome == DownloadOutcome::completed) {
        report(100, end.text, {.completed = true, .outcome = end.outcome});
    } else {
        report(0, end.text, {.failed = true, .outcome = end.outcome});
    }
}

void DownloadManager::fail(const std::string& callback_text, const std::string& log_text) {
    // A throwing callback is not caught here: it ends start_download.
    report_end({DownloadOutcome::failed, callback_text});
    spdlog::error("Download error: {}", log_text);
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

void DownloadManager::cancel_download() {
    is_cancelled = true;
    halt(*downloader());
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
