#pragma once
// What the download job needs of a file downloader. The real one is the segmented
// downloader (segmented_downloader.h); tests substitute their own.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vxh {

// A downloader's status; its text (download_status_text) is what the window reads.
enum class DownloadStatus { ready, downloading, paused, combining, finished };

// "ready", "downloading", "paused", "combining" or "finished".
const char* download_status_text(DownloadStatus status);
// The status a text names; throws std::invalid_argument for any other text.
DownloadStatus download_status_of(std::string_view text);

class FileDownloader {
public:
    virtual ~FileDownloader() = default;

    // Does not block: returns once the transfer runs (status "downloading").
    // Throws http::HttpError (connection or timeout kind) when the first request
    // fails; the status is then "finished" and the object cannot start again.
    virtual void start() = 0;

    // The status as its text: "ready", "downloading", "paused", "combining" or "finished".
    virtual std::string status() const = 0;
    // The same status, typed. By default read from status(); a downloader that keeps a
    // typed state answers from it.
    virtual DownloadStatus state() const;
    virtual bool is_finished() const = 0;
    // False after stop(); otherwise waits up to 1.5 s for "finished" and throws
    // std::runtime_error("The download task must be finished in order to see if
    // it's successful. (current status is <status>)") when it does not come.
    virtual bool is_successful() = 0;
    virtual std::vector<std::string> errors() const = 0;

    virtual double progress() const = 0;             // 0..1; 0 while the total is unknown
    virtual std::string speed_text() const = 0;      // "1.5 MB/s"
    virtual std::string downloaded_text() const = 0; // "120.4 MB"
    virtual std::string total_text() const = 0;      // "1.25 GB"
    virtual std::string remaining_text() const = 0;  // "8 minutes, 24 seconds"

    virtual void pause() = 0;  // only while "downloading"
    virtual void resume() = 0; // only while "paused"
    virtual void stop() = 0;   // only while "downloading"

    virtual std::string destination() const = 0;
};

// Creating a downloader already contacts the server and may throw like start(). stop is the
// owner's: once it is requested, the downloader gives its work up in any state (its first
// contact, a start still connecting, a transfer) as promptly as it can.
using DownloaderFactory = std::function<std::unique_ptr<FileDownloader>(const std::string& url, const std::string& dest,
                                                                        int timeout_s, std::stop_token stop)>;

} // namespace vxh
