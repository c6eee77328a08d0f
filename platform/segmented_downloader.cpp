/*
 * Adapts a download::Worker to the FileDownloader interface. Construction probes the server and
 * prepares the worker, and start hands the transfer to it. The other methods read or change the
 * worker's shared fields: state, errors, rate and measuring are read under the worker's mutex,
 * while the byte counters are atomics and the total is read without the lock. Pause, resume and
 * stop only switch the state while holding the lock and then hand that lock to the worker, so a
 * call made in the wrong state does nothing.
 */
#include "platform/segmented_downloader.h"

#include "platform/download_probe.h"
#include "platform/download_worker.h"
#include "platform/human_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace vxh {

using download::WorkerState;

// Impl is the worker itself, with its constructors, kept opaque behind impl_.
struct SegmentedDownloader::Impl : download::Worker {
    using Worker::Worker;
};

SegmentedDownloader::SegmentedDownloader(std::string url, std::string dest, std::chrono::milliseconds timeout,
                                         SegmentedOptions options)
    : impl_(std::make_unique<Impl>(std::move(url), std::move(dest), timeout, std::move(options))) {
    // The probe runs before start and receives the stop token. If it throws on failure or on a
    // stop request, no downloader is constructed, so every downloader that exists has been
    // prepared.
    impl_->prepare(download::probe(impl_->transfer.url, impl_->transfer.timeout, impl_->transfer.options.stop));
}

SegmentedDownloader::~SegmentedDownloader() = default;

void SegmentedDownloader::start() {
    // The state check and the switch to stopped both happen under the lock. When the state is no
    // longer ready, the worker is started anyway and sees the stop request itself.
    if (impl_->transfer.options.stop.stop_requested()) {
        // Given up before it began: nothing is written, and it ends as a stopped transfer does.
        std::lock_guard lock(impl_->mutex);
        if (impl_->state == WorkerState::ready) {
            impl_->state = WorkerState::stopped;
            return;
        }
    }
    // A stop request from here on is seen by the worker at its next round.
    impl_->start();
}

DownloadStatus SegmentedDownloader::state() const {
    std::lock_guard lock(impl_->mutex);
    return download::public_status(impl_->state);
}

std::string SegmentedDownloader::status() const {
    return download_status_text(state());
}

bool SegmentedDownloader::is_finished() const {
    std::lock_guard lock(impl_->mutex);
    return download::has_ended(impl_->state);
}

bool SegmentedDownloader::is_successful() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->state == WorkerState::stopping || impl_->state == WorkerState::stopped) {
            return false;
        }
    }
    // Waits at most 15 × 100 ms = 1.5 s for the public status to become finished. A stopping or
    // stopped transfer has already returned false above without waiting.
    for (int check = 0; check < 15 && state() != DownloadStatus::finished; ++check) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard lock(impl_->mutex);
    const DownloadStatus now = download::public_status(impl_->state);
    if (now != DownloadStatus::finished) {
        throw std::runtime_error(
            fmt::format("The download task must be finished in order to see if it's successful. (current status is {})",
                        download_status_text(now)));
    }
    // Success needs the internal completed state and an empty error list, so a finished transfer
    // that recorded errors reports false.
    return impl_->state == WorkerState::completed && impl_->errors.empty();
}

std::vector<std::string> SegmentedDownloader::errors() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->errors;
}

double SegmentedDownloader::progress() const {
    const auto total = impl_->transfer.total;
    // Without an announced size there is no fraction to give. The downloaded count can run past
    // the total, which is why the result is capped at 1.
    if (total == 0) {
        return 0.0;
    }
    return std::min(1.0, static_cast<double>(impl_->downloaded.load()) / static_cast<double>(total));
}

std::string SegmentedDownloader::speed_text() const {
    std::lock_guard lock(impl_->mutex);
    // A paused transfer, or one whose rate is not being measured, shows 0 B/s.
    const double speed = impl_->state == WorkerState::paused || !impl_->measuring ? 0.0 : impl_->rate.speed();
    return byte_count_text(speed) + "/s";
}

std::string SegmentedDownloader::downloaded_text() const {
    return byte_count_text(static_cast<double>(std::min(impl_->downloaded.load(), impl_->transfer.total)));
}

std::string SegmentedDownloader::total_text() const {
    return byte_count_text(static_cast<double>(impl_->transfer.total));
}

std::string SegmentedDownloader::remaining_text() const {
    std::lock_guard lock(impl_->mutex);
    const double remaining = impl_->state == WorkerState::paused || !impl_->measuring ? 0.0 : impl_->rate.remaining();
    // Far beyond any real wait; keeps the conversion defined when the speed is tiny.
    constexpr double kLongest = 1e15;
    // A remaining time of 0 or less, or a NaN (which fails the comparison), gives 0 seconds.
    // Anything larger is clamped to 1e15 before the cast.
    return duration_text(remaining > 0 ? static_cast<std::uint64_t>(std::min(remaining, kLongest)) : 0);
}

void SegmentedDownloader::pause() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->state != WorkerState::downloading) {
        return;
    }
    // Only a downloading transfer can be paused. The state is set before the lock, still held, is
    // handed over.
    impl_->state = WorkerState::paused;
    impl_->hand_to_worker(lock);
}

void SegmentedDownloader::resume() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->state != WorkerState::paused) {
        return;
    }
    impl_->state = WorkerState::downloading;
    impl_->hand_to_worker(lock);
}

void SegmentedDownloader::stop() {
    std::unique_lock lock(impl_->mutex);
    // A paused or still connecting transfer is left alone here; the stop token in the options ends
    // those.
    if (impl_->state != WorkerState::downloading) {
        return;
    }
    impl_->state = WorkerState::stopping;
    impl_->hand_to_worker(lock);
}

std::string SegmentedDownloader::destination() const {
    return impl_->dest;
}

std::uint64_t SegmentedDownloader::total_size() const {
    return impl_->transfer.total;
}

std::uint64_t SegmentedDownloader::downloaded_bytes() const {
    return impl_->downloaded.load();
}

int SegmentedDownloader::part_count() const {
    return impl_->part_count.load();
}

std::unique_ptr<FileDownloader> make_segmented_downloader(const std::string& url, const std::string& dest,
                                                          int timeout_s, std::stop_token stop) {
    SegmentedOptions options;
    options.stop = std::move(stop);
    // Seconds become milliseconds. Construction probes the server, so this can throw exactly as
    // the constructor does.
    return std::make_unique<SegmentedDownloader>(url, dest, std::chrono::seconds(timeout_s), std::move(options));
}

} // namespace vxh
