#pragma once
// A downloader for window tests whose end the test decides, to put a cancel at the very instant the
// job ends. It writes the whole archive as it starts and then reports a transfer under way until
// the test ends the transfer; from then on the job waits in is_successful, between its last look at
// the cancel and its end, until the test lets it finish or a stop() does (the transfer ends
// successfully inside the cancel). It can also fail instead.

#include "platform/file_downloader.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vxh::test {

class HeldDownload {
public:
    // The transfer is over; the job goes on to decide whether it succeeded, and waits there.
    void end_transfer() {
        {
            std::lock_guard lock(mutex_);
            transfer_over_ = true;
        }
        changed_.notify_all();
    }
    // Ends the transfer, successfully.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            transfer_over_ = true;
            finished_ = true;
        }
        changed_.notify_all();
    }
    // Ends the transfer, failed: "Connection reset by peer".
    void fail() {
        {
            std::lock_guard lock(mutex_);
            transfer_over_ = true;
            finished_ = true;
            failed_ = true;
        }
        changed_.notify_all();
    }
    // The job waits in is_successful.
    bool wait_until_deciding(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return deciding_; });
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

private:
    friend class HeldDownloader;
    mutable std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    bool transfer_over_ = false;
    bool finished_ = false;
    bool failed_ = false;
    bool deciding_ = false;
    int stops_ = 0;
};

class HeldDownloader final : public FileDownloader {
public:
    HeldDownloader(std::shared_ptr<HeldDownload> control, std::string dest, std::shared_ptr<const std::string> bytes)
        : control_(std::move(control)), dest_(std::move(dest)), bytes_(std::move(bytes)) {}

    void start() override {
        std::ofstream(dest_, std::ios::binary | std::ios::trunc) << *bytes_;
        std::lock_guard lock(control_->mutex_);
        started_ = true;
    }
    std::string status() const override {
        std::lock_guard lock(control_->mutex_);
        return !started_ ? "ready" : control_->finished_ ? "finished" : "downloading";
    }
    bool is_finished() const override {
        std::lock_guard lock(control_->mutex_);
        return started_ && control_->transfer_over_;
    }
    bool is_successful() override {
        std::unique_lock lock(control_->mutex_);
        control_->deciding_ = true;
        control_->changed_.notify_all();
        control_->changed_.wait(lock, [this] { return control_->finished_; });
        return !control_->failed_;
    }
    std::vector<std::string> errors() const override {
        std::lock_guard lock(control_->mutex_);
        return control_->failed_ ? std::vector<std::string>{"Connection reset by peer"} : std::vector<std::string>{};
    }
    double progress() const override { return 0.5; }
    std::string speed_text() const override { return "1 MB/s"; }
    std::string downloaded_text() const override { return "1 MB"; }
    std::string total_text() const override { return "2 MB"; }
    std::string remaining_text() const override { return "1 second"; }
    void pause() override {}
    void resume() override {}
    void stop() override {
        {
            std::lock_guard lock(control_->mutex_);
            ++control_->stops_;
            control_->transfer_over_ = true;
            control_->finished_ = true;
        }
        control_->changed_.notify_all();
    }
    std::string destination() const override { return dest_; }

private:
    std::shared_ptr<HeldDownload> control_;
    const std::string dest_;
    const std::shared_ptr<const std::string> bytes_;
    bool started_ = false; // guarded by control_->mutex_
};

// Every downloader the job makes writes `archive` and obeys `control`.
inline DownloaderFactory held_downloader_factory(std::shared_ptr<HeldDownload> control, std::string archive) {
    auto bytes = std::make_shared<const std::string>(std::move(archive));
    return [control = std::move(control), bytes](const std::string&, const std::string& dest, int, std::stop_token) {
        return std::make_unique<HeldDownloader>(control, dest, bytes);
    };
}

} // namespace vxh::test
