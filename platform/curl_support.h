#pragma once
// Pieces shared by the layers that drive libcurl: the process-wide set-up, the options
// every GET of ours carries, the reading of an answer's header lines, the text of a
// failed transfer and the watch that ends a transfer when no data arrives for longer
// than its time-out.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vxh {

// Runs curl_global_init once for the process (thread-safe) and ignores SIGPIPE, which
// libcurl leaves alone once CURLOPT_NOSIGNAL is set. Call before making a handle.
void ensure_curl_global_init();

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// A fresh easy handle after the global set-up; throws http::HttpError(connection) when
// libcurl cannot make one.
EasyHandle make_easy_handle();

// The options every GET of ours carries: redirects followed (http and https only, at
// most ten), TLS verified against the system's authorities, no signals (transfers run on
// several threads), connecting (the name's lookup included) bounded by the time-out, and a request
// that ends never waits for a lookup still running; libcurl's error text in errbuf
// (CURL_ERROR_SIZE bytes, alive as long as the handle is used).
void set_get_options(CURL* h, const std::string& url, std::chrono::milliseconds timeout, char* errbuf);

// The text of a failed transfer: libcurl's own detail when it wrote one, else the code's text.
std::string curl_error_text(CURLcode rc, const char* errbuf);

// The header lines of the last answer of one request (earlier ones were redirects or
// interim answers). Sizes and offsets are 64-bit: files may be larger than 4 GiB.
struct ResponseHeaders {
    long status = 0;
    std::string reason;
    std::optional<std::uint64_t> content_length;
    std::optional<std::uint64_t> range_first; // Content-Range: bytes first-last/total
    std::optional<std::uint64_t> range_last;
    std::optional<std::uint64_t> range_total; // nullopt also for "/*"
    bool has_location = false;
    bool chunked = false;      // Transfer-Encoding: chunked, so the body's end is marked
    std::string etag;          // as sent, quotes and any "W/" included
    std::string last_modified; // as sent

    // Feeds one header line as libcurl hands it over (with its line end); a status line
    // starts a new answer. True when it was the blank line that ends an answer's headers.
    bool feed(std::string_view line);

    // A redirect that libcurl follows, or an interim answer: another answer comes after it.
    bool is_intermediate() const { return (status >= 300 && status < 400 && has_location) || status < 200; }
};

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

// How long a whole answer may take: http::kWholeAnswerTimeouts time-outs.
std::chrono::milliseconds whole_answer_limit(std::chrono::milliseconds timeout);

// Ends the transfer as a time-out (CURLE_OPERATION_TIMEDOUT) once it has run for
// whole_answer_limit(timeout) in all: a server that trickles its answer, headers included, is
// never quiet long enough for the data watch.
void limit_whole_answer(CURL* h, std::chrono::milliseconds timeout);

// The text of a time-out found by the watch.
std::string stall_error_text(std::chrono::milliseconds timeout, const std::string& url);
// The text of an answer that was not complete and accepted within limit.
std::string answer_timeout_text(std::chrono::milliseconds limit, const std::string& url);

// Throws the http::HttpError for a blocking transfer that ended with rc (not CURLE_OK):
// a time-out when the watch or libcurl found one, else a connection error.
[[noreturn]] void throw_transfer_error(CURLcode rc, const char* errbuf, const CurlDataWatch& watch,
                                       const std::string& url);

} // namespace vxh
