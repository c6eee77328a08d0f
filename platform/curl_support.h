#pragma once
// Pieces shared by the layers that drive libcurl: the process-wide set-up and the
// watch that ends a transfer when no data arrives for longer than its time-out.

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace vxh {

// Runs curl_global_init once for the process (thread-safe) and ignores SIGPIPE, which
// libcurl leaves alone once CURLOPT_NOSIGNAL is set. Call before making a handle.
void ensure_curl_global_init();

// Connecting is bounded by CURLOPT_CONNECTTIMEOUT_MS; from the moment the connection
// stands, every wait for data (the answer's first byte, then each next one) is bounded
// by the same time-out. Header and body callbacks call touch().
struct CurlDataWatch {
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds timeout{};
    Clock::time_point last{};
    bool connected = false;
    bool stalled = false; // set when the progress callback aborted the transfer

    void reset() {
        connected = false;
        stalled = false;
        last = Clock::now();
    }
    void touch() { last = Clock::now(); }
    bool expired(Clock::time_point now) const { return connected && now - last > timeout; }
};

// Marks the watch connected once a connection stands (CURLOPT_PREREQFUNCTION). With
// abort_from_progress, libcurl's progress callback also aborts the transfer when the
// watch expires (for blocking transfers; a multi loop checks expired() itself).
void install_data_watch(CURL* handle, CurlDataWatch* watch, bool abort_from_progress);

// The text of a time-out found by the watch.
std::string stall_error_text(std::chrono::milliseconds timeout, const std::string& url);

} // namespace vxh
