#pragma once
// Our own file downloader on libcurl's multi interface: up to five ranged connections
// when the server announces a length and honours Range, one stream otherwise. Every
// part is written straight into its place in the destination file; a part that fails
// (dropped connection, stall, short read) is requested again from where it stopped, a
// plain stream from byte 0. Range requests carry the first answer's validator (If-Range), and
// every slice's tag is compared with the first answer's (the only check for a weak tag, which
// If-Range cannot carry), so parts of two versions of a file that changed on the server are
// never joined.

#include "platform/file_downloader.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace vxh {

struct SegmentedOptions {
    int max_parts = 5;
    std::uint64_t min_part_size = 256 * 1024; // a small file gets fewer parts
    // Further attempts of one part before the whole download fails; an attempt that got
    // further into the part than any before gives the part its attempts back.
    int part_retries = 3;
    std::chrono::milliseconds retry_delay{1000};
    // For tests, to make one of the downloader's threads fail: called with the bytes written so
    // far at the top of each round of the worker, and at each sample of the speed sampler (which
    // holds the downloader's lock then, so it must not call into the downloader).
    std::function<void(std::uint64_t downloaded)> on_worker_round;
    std::function<void(std::uint64_t downloaded)> on_sample;
    // The owner gives the download up: once requested, creation (its first request) throws, a start
    // returns at once, and a transfer in any state (still connecting, running, paused) ends as
    // stop() ends it, within about a second. stop() itself acts only on a running transfer.
    std::stop_token stop;
};

class SegmentedDownloader final : public FileDownloader {
public:
    // Asks the server for the first byte to learn the size and whether ranges are served.
    // Throws http::HttpError: connection (an HTTP error status included, or a stop request
    // of options.stop) or timeout.
    // The time-out bounds connecting and every wait for data of every request.
    SegmentedDownloader(std::string url, std::string dest, std::chrono::milliseconds timeout,
                        SegmentedOptions options = {});
    // Stops and joins the transfer in whatever state it is.
    ~SegmentedDownloader() override;
    SegmentedDownloader(const SegmentedDownloader&) = delete;
    SegmentedDownloader& operator=(const SegmentedDownloader&) = delete;

    void start() override;
    std::string status() const override;
    DownloadStatus state() const override;
    bool is_finished() const override;
    bool is_successful() override;
    std::vector<std::string> errors() const override;

    double progress() const override;
    std::string speed_text() const override;
    std::string downloaded_text() const override;
    std::string total_text() const override;
    std::string remaining_text() const override;

    void pause() override;
    void resume() override;
    void stop() override;

    std::string destination() const override;

    // The size the server announced, 0 when it announced none.
    std::uint64_t total_size() const;
    // Body bytes written so far (not capped by the total).
    std::uint64_t downloaded_bytes() const;
    // How many parallel parts the transfer uses (known once created).
    int part_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The downloader the download job uses by default; stop as SegmentedOptions::stop.
std::unique_ptr<FileDownloader> make_segmented_downloader(const std::string& url, const std::string& dest,
                                                          int timeout_s, std::stop_token stop = {});

} // namespace vxh
