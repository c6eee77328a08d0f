#pragma once
// One part of a segmented download: a stretch of the file fetched over its own
// connection, written straight into its place, and tried again from where it stopped
// when an attempt fails. Everything here runs on the downloader's worker thread.

#include "platform/curl_support.h"
#include "platform/download_probe.h"
#include "platform/http_client.h"
#include "platform/segmented_downloader.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vxh {
class FileWriter;
}

namespace vxh::download {

using Clock = std::chrono::steady_clock;

struct Part;

// What every part of one download works with. Fixed once the download starts, except
// the two requests to go on with one stream, which the worker takes up after each round.
struct Transfer {
    std::string url;
    std::chrono::milliseconds timeout{};
    SegmentedOptions options;
    std::uint64_t total = 0;        // 0: the server announced no size
    Validator validator;            // of the first answer
    curl_slist* if_range = nullptr; // its If-Range header for range requests; may be null
    FileWriter* file = nullptr;
    std::atomic<std::uint64_t>* downloaded = nullptr; // body bytes written, over all parts
    CURLM* multi = nullptr;
    std::function<void()> accepted; // an answer was accepted: the transfer runs

    Part* adopt_as_stream = nullptr; // a ranged part answered 200 from byte 0: keep it as the one stream
    bool need_single_stream = false; // a ranged part answered 200 elsewhere: start one stream afresh
};

// Why an attempt failed.
struct Failure {
    std::string why;
    http::ErrorKind kind = http::ErrorKind::connection;
    std::optional<long> status;
};

struct Part {
    Transfer* transfer = nullptr;
    int index = 0;
    std::uint64_t begin = 0;          // first byte of the file it covers
    std::optional<std::uint64_t> end; // last byte, inclusive; nullopt: whatever the server sends
    std::uint64_t done = 0;           // bytes written from begin
    bool ranged = false;              // its requests carry a Range header
    bool complete = false;

    // The running attempt.
    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    ResponseHeaders headers;
    bool accepted = false; // the response fits; its body is written
    CurlDataWatch watch;
    // Until its answer is accepted an attempt has a bound of its own, as the size probe has: every
    // header line refreshes the watch, so headers trickled without end would never let it expire.
    // Once accepted, only the watch bounds the body, which may take long while data keeps coming.
    Clock::time_point answer_due{};
    std::string failure;                // set by a callback that refused the response or its data
    bool failure_ends_download = false; // a disk error or a changed file: no retry helps
    bool held = false;                  // a plain stream paused with curl_easy_pause
    // The most bytes from begin that any attempt wrote. A plain stream starts every attempt
    // at byte 0, so only an attempt that gets past this point has brought anything new.
    std::uint64_t furthest = 0;
    int failures = 0; // failed attempts since one that got past `furthest`
    bool first_attempt = true;
    std::optional<Clock::time_point> retry_at;

    // Starts an attempt from where the part stopped (a plain stream from byte 0). Answers
    // what libcurl refused, or nothing.
    std::optional<std::string> launch();
    void drop_attempt();

    // An ended attempt: nothing when the part is complete (it is marked so), else why it failed.
    std::optional<Failure> result_of(CURLcode rc);
    // Books a failed attempt: marks the part complete when all its bytes are in, or sets
    // its next try. True when the whole download must fail with this failure.
    bool fails_download(const Failure& failure, bool first, bool download_started);

    bool finished() const { return end ? begin + done == *end + 1 : true; }
    // The running attempt's answer was not accepted in time.
    bool answer_overdue(Clock::time_point now) const { return !accepted && now > answer_due; }
    // Starts the attempt's bound afresh (at its launch, and when a pause held it).
    void restart_answer_bound() { answer_due = Clock::now() + whole_answer_limit(transfer->timeout); }
    // Every byte of a ranged part is in its place, each checked to be the one the answer
    // said it was; how that answer ended (it ran past the asked end, never ended, or a
    // pause cut it) no longer matters, and asking again would ask for an empty range.
    bool has_all_bytes() const { return ranged && finished(); }
    // A stream of unknown size whose answer marks no end (no length, no chunked coding): its
    // end is the connection's close, which a server may also do to a client that paused.
    bool ends_only_by_close() const {
        return !ranged && !end && !(accepted && (headers.content_length || headers.chunked));
    }

private:
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    void judge_response();
    void accept();
    size_t write_body(const char* data, size_t n);
};

} // namespace vxh::download
