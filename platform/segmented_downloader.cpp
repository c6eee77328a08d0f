#include "platform/segmented_downloader.h"

#include "platform/curl_support.h"
#include "platform/http_client.h"
#include "platform/human_text.h"
#include "platform/transfer_rate.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace vxh {

namespace {

using Clock = std::chrono::steady_clock;

// pwrite, fallocate and ftruncate take file offsets as off_t; the archive is larger than 4 GiB.
static_assert(sizeof(off_t) >= 8, "64-bit file offsets needed (_FILE_OFFSET_BITS=64)");

constexpr long kReceiveBuffer = 256 * 1024;
constexpr std::chrono::milliseconds kLoopWait{100};

enum class State { ready, downloading, paused, combining, finished };

const char* state_name(State s) {
    switch (s) {
    case State::ready:
        return "ready";
    case State::downloading:
        return "downloading";
    case State::paused:
        return "paused";
    case State::combining:
        return "combining";
    case State::finished:
        return "finished";
    }
    return "finished";
}

// What tells one version of the file from another: a strong ETag, else Last-Modified.
struct Validator {
    std::string value; // empty: the server gave none
    bool is_etag = false;

    static Validator of(const ResponseHeaders& h) {
        // A weak tag never matches in If-Range: every range would come back as the whole file.
        if (!h.etag.empty() && !h.etag.starts_with("W/")) {
            return {h.etag, true};
        }
        return {h.last_modified, false};
    }
    const std::string& seen_in(const ResponseHeaders& h) const { return is_etag ? h.etag : h.last_modified; }
    // The answer names another version; one that names none shows no change.
    bool differs_in(const ResponseHeaders& h) const {
        return !value.empty() && !seen_in(h).empty() && seen_in(h) != value;
    }
};

struct ProbeResult {
    std::uint64_t total = 0; // 0: not announced
    bool ranges = false;
    Validator validator;
};

// State of the probe request shared with its callbacks.
struct Probe {
    ResponseHeaders headers;
    CurlDataWatch watch;
    bool got_body = false; // the final answer's body began: its headers are all we wanted
};

size_t probe_header(char* data, size_t size, size_t count, void* user) {
    auto* p = static_cast<Probe*>(user);
    p->watch.touch();
    p->headers.feed(std::string_view(data, size * count));
    return size * count;
}

// Stops at the first body bytes: a 200 sends the whole file, and a server that ignores
// the range's end does so even in a 206, which must not cost the whole file (or a stall).
size_t probe_body(char*, size_t, size_t, void* user) {
    auto* p = static_cast<Probe*>(user);
    p->watch.touch();
    p->got_body = true;
    return CURL_WRITEFUNC_ERROR;
}

// Asks for the first byte: a 206 with "bytes 0-0/N" tells the size and that ranges are
// served; a 200 tells the size (if any) and that they are not.
ProbeResult probe(const std::string& url, std::chrono::milliseconds timeout) {
    const EasyHandle handle = make_easy_handle();
    CURL* h = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Probe p;
    p.watch.timeout = timeout;
    set_get_options(h, url, timeout, errbuf);
    curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, probe_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &p);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, probe_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &p);
    install_data_watch(h, &p.watch, true);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && p.got_body)) {
        throw_transfer_error(rc, errbuf, p.watch, url);
    }
    const auto& r = p.headers;
    if (r.status >= 400 && r.status != 416) {
        throw http::HttpError(http::ErrorKind::connection, http::status_error_text(r.status, r.reason, url), r.status);
    }
    ProbeResult result;
    result.validator = Validator::of(r);
    if (r.status == 206 && r.range_total && r.range_first == 0u) {
        result.total = *r.range_total;
        result.ranges = *r.range_total > 0;
    } else if (r.status == 200) {
        result.total = r.content_length.value_or(0);
    } else if (r.status < 200 || r.status >= 300) {
        // 416 (an empty file) and anything unusual: one plain stream will tell.
        result.total = 0;
    }
    return result;
}

std::string with_errno(const std::string& what, int err) {
    return fmt::format("{}: {}", what, std::strerror(err));
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

constexpr const char* kFileChanged = "The file changed on the server during the download";

} // namespace

// ---------------------------------------------------------------------------------------

struct SegmentedDownloader::Impl {
    // One stretch of the file fetched over its own connection.
    struct Part {
        Impl* owner = nullptr;
        int index = 0;
        std::uint64_t begin = 0;          // first byte of the file it covers
        std::optional<std::uint64_t> end; // last byte, inclusive; nullopt: whatever the server sends
        std::uint64_t done = 0;           // bytes written from begin
        bool ranged = false;              // its requests carry a Range header
        bool complete = false;

        // The running attempt (worker thread only).
        CURL* easy = nullptr;
        char errbuf[CURL_ERROR_SIZE] = {};
        ResponseHeaders headers;
        bool accepted = false; // the response fits; its body is written
        CurlDataWatch watch;
        std::string failure;                // set by a callback that refused the response or its data
        bool failure_ends_download = false; // a disk error or a changed file: no retry helps
        bool held = false;                  // a plain stream paused with curl_easy_pause
        // The most bytes from begin that any attempt wrote. A plain stream starts every attempt
        // at byte 0, so only an attempt that gets past this point has brought anything new.
        std::uint64_t furthest = 0;
        int failures = 0; // failed attempts since one that got past `furthest`
        bool first_attempt = true;
        std::optional<Clock::time_point> retry_at;
    };

    Impl(std::string u, std::string d, std::chrono::milliseconds t, SegmentedOptions o)
        : url(std::move(u)), dest(std::move(d)), timeout(std::max(t, std::chrono::milliseconds(1))),
          options(std::move(o)) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            destroying = true;
            sampler_stop = true;
            if (multi != nullptr) {
                curl_multi_wakeup(multi);
            }
        }
        sampler_cv.notify_all();
        if (worker.joinable()) {
            worker.join();
        }
        if (sampler.joinable()) {
            sampler.join();
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // --- fixed once created -------------------------------------------------------------
    const std::string url;
    const std::string dest;
    const std::chrono::milliseconds timeout;
    const SegmentedOptions options;
    std::uint64_t total = 0;
    bool ranges = false;
    Validator validator;                                // of the creation's answer
    std::unique_ptr<curl_slist, SlistDeleter> if_range; // its If-Range header for range requests; may be null

    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<int> part_count{1};

    // --- shared between the worker, the sampler and the callers --------------------------
    mutable std::mutex mutex;           // guards everything down to `rate`, and `multi` while it is set
    std::condition_variable state_cv;   // start settled, a request applied, the worker ended
    std::condition_variable sampler_cv; // the sampler's ticks and its end
    State state = State::ready;
    bool stop_requested = false;
    bool stopped = false;
    bool destroying = false;
    bool sampler_stop = false;
    bool success = false;
    bool worker_done = false;
    bool start_settled = false;
    std::optional<http::HttpError> start_error;
    std::uint64_t requested = 0; // pause/resume/stop requests made
    std::uint64_t applied = 0;   // of those, taken up by the worker
    std::vector<std::string> errors;
    TransferRate rate;
    CURLM* multi = nullptr;

    std::thread worker;
    std::thread sampler;

    // --- the worker's own --------------------------------------------------------------
    int fd = -1;
    std::vector<std::unique_ptr<Part>> parts;
    bool holding = false;             // the pause the worker has carried out
    Part* adopt_as_stream = nullptr;  // a ranged part answered 200 from byte 0: keep it as the one stream
    bool need_single_stream = false;  // a ranged part answered 200 elsewhere: start one stream afresh
    std::optional<std::string> fatal; // the download fails with this text
    std::optional<http::ErrorKind> fatal_kind;
    std::optional<long> fatal_status;

    // --------------------------------------------------------------------------------------

    void plan_parts() {
        parts.clear();
        if (ranges && total > 0) {
            const auto wanted = std::max<std::uint64_t>(1, total / std::max<std::uint64_t>(1, options.min_part_size));
            const auto n =
                std::clamp<std::uint64_t>(wanted, 1, static_cast<std::uint64_t>(std::max(1, options.max_parts)));
            const std::uint64_t size = total / n;
            for (std::uint64_t i = 0; i < n; ++i) {
                auto p = std::make_unique<Part>();
                p->owner = this;
                p->index = static_cast<int>(i);
                p->begin = i * size;
                p->end = i + 1 == n ? total - 1 : (i + 1) * size - 1;
                p->ranged = true;
                parts.push_back(std::move(p));
            }
        } else {
            parts.push_back(plain_stream());
        }
        part_count = static_cast<int>(parts.size());
    }

    std::unique_ptr<Part> plain_stream() {
        auto p = std::make_unique<Part>();
        p->owner = this;
        p->ranged = false;
        if (total > 0) {
            p->end = total - 1;
        }
        return p;
    }

    // --- callbacks (worker thread, inside curl_multi_perform) -------------------------------

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* part = static_cast<Part*>(user);
        part->watch.touch();
        const size_t n = size * count;
        if (!part->headers.feed(std::string_view(data, n)) || part->headers.is_intermediate()) {
            return n;
        }
        part->owner->judge_response(*part);
        return part->failure.empty() ? n : 0;
    }

    // Decides whether the answer's body belongs where the part wants it.
    void judge_response(Part& part) {
        const auto& h = part.headers;
        if (h.status >= 400) {
            part.failure = http::status_error_text(h.status, h.reason, url);
            return;
        }
        const std::uint64_t at = part.begin + part.done;
        if (part.ranged) {
            // With If-Range, a 200 means the file is no longer the one the other parts hold, unless
            // it still names the same version (the server merely stopped serving ranges); a slice
            // must not name another version either (a server that ignores If-Range).
            const bool changed =
                h.status == 200 ? if_range && validator.seen_in(h) != validator.value : validator.differs_in(h);
            if (changed) {
                part.failure = kFileChanged;
                part.failure_ends_download = true;
                return;
            }
            if (h.status == 200) {
                // The server no longer honours Range: go on with one plain stream.
                if (at == 0 && adopt_as_stream == nullptr) {
                    adopt_as_stream = &part;
                    part.ranged = false;
                    part.end = total > 0 ? std::optional<std::uint64_t>(total - 1) : std::nullopt;
                    accept(part);
                } else {
                    need_single_stream = true;
                    part.failure = "The server stopped serving ranges";
                }
                return;
            }
            if (h.status != 206 || h.range_first != at) {
                part.failure =
                    fmt::format("The server answered another range than bytes {}- (status {})", at, h.status);
                return;
            }
            if (h.range_total && *h.range_total != total) {
                part.failure =
                    fmt::format("The file changed on the server: {} bytes instead of {}", *h.range_total, total);
                part.failure_ends_download = true;
                return;
            }
        } else {
            if (h.status != 200) {
                part.failure = fmt::format("Unexpected answer from the server (status {})", h.status);
                return;
            }
            if (total > 0 && h.content_length && *h.content_length != total) {
                part.failure =
                    fmt::format("The file changed on the server: {} bytes instead of {}", *h.content_length, total);
                part.failure_ends_download = true;
                return;
            }
        }
        accept(part);
    }

    // The first accepted answer means the transfer runs: start() may return.
    void accept(Part& part) {
        part.accepted = true;
        std::lock_guard lock(mutex);
        if (!start_settled) {
            start_settled = true;
            state = State::downloading;
            state_cv.notify_all();
        }
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* part = static_cast<Part*>(user);
        return part->owner->write_body(*part, data, size * count);
    }

    size_t write_body(Part& part, const char* data, size_t n) {
        part.watch.touch();
        if (!part.accepted || !part.failure.empty()) {
            return CURL_WRITEFUNC_ERROR;
        }
        size_t take = n;
        const std::uint64_t at = part.begin + part.done;
        if (part.end) {
            const std::uint64_t room = *part.end + 1 - at;
            if (n > room) {
                take = static_cast<size_t>(room);
                part.failure = "The server sent more data than asked for";
            }
        }
        size_t written = 0;
        while (written < take) {
            const ssize_t w = ::pwrite(fd, data + written, take - written, static_cast<off_t>(at + written));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                part.failure = with_errno("Cannot write " + dest, errno);
                part.failure_ends_download = true;
                break;
            }
            written += static_cast<size_t>(w);
        }
        part.done += written;
        downloaded += written;
        return part.failure.empty() ? n : CURL_WRITEFUNC_ERROR;
    }

    // --- attempts (worker thread) -----------------------------------------------------------

    void launch(Part& part) {
        part.retry_at.reset();
        if (has_all_bytes(part)) {
            part.complete = true; // a pause cut its answer after the last byte
            return;
        }
        part.furthest = std::max(part.furthest, part.done);
        if (!part.ranged && part.done > 0) {
            // A plain stream cannot continue: it starts again from the first byte.
            downloaded -= part.done;
            part.done = 0;
        }
        EasyHandle easy(curl_easy_init());
        if (!easy) {
            fail_download("libcurl could not create a handle", http::ErrorKind::connection);
            return;
        }
        CURL* h = easy.get();
        part.errbuf[0] = '\0';
        part.headers = ResponseHeaders{};
        part.accepted = false;
        part.failure.clear();
        part.failure_ends_download = false;
        part.held = false;
        part.watch.timeout = timeout;
        set_get_options(h, url, timeout, part.errbuf); // no Accept-Encoding: ranges count bytes of the file itself
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &part);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &part);
        curl_easy_setopt(h, CURLOPT_PRIVATE, &part);
        if (part.ranged) {
            const std::string range = fmt::format("{}-{}", part.begin + part.done, *part.end);
            curl_easy_setopt(h, CURLOPT_RANGE, range.c_str()); // libcurl copies the text
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, if_range.get());
        }
        install_data_watch(h, &part.watch, false);
        if (curl_multi_add_handle(multi, h) != CURLM_OK) {
            fail_download("libcurl could not add a transfer", http::ErrorKind::connection);
            return;
        }
        part.easy = easy.release();
    }

    void drop_attempt(Part& part) {
        if (part.easy != nullptr) {
            curl_multi_remove_handle(multi, part.easy);
            curl_easy_cleanup(part.easy);
            part.easy = nullptr;
        }
        part.held = false;
    }

    void drop_all() {
        for (auto& p : parts) {
            drop_attempt(*p);
        }
    }

    bool part_finished(const Part& part) const { return part.end ? part.begin + part.done == *part.end + 1 : true; }

    // Every byte of a ranged part is in its place, each checked to be the one the answer
    // said it was; how that answer ended (it ran past the asked end, never ended, or a
    // pause cut it) no longer matters, and asking again would ask for an empty range.
    bool has_all_bytes(const Part& part) const { return part.ranged && part_finished(part); }

    // A stream of unknown size whose answer marks no end (no length, no chunked coding): its
    // end is the connection's close, which a server may also do to a client that paused.
    static bool ends_only_by_close(const Part& part) {
        return !part.ranged && !part.end && !(part.accepted && (part.headers.content_length || part.headers.chunked));
    }

    // A finished attempt: the part is complete, is tried again, or fails the download.
    void attempt_ended(Part& part, CURLcode rc) {
        const bool first = part.first_attempt;
        part.first_attempt = false;
        std::string why;
        http::ErrorKind kind = http::ErrorKind::connection;
        std::optional<long> status;
        if (!part.failure.empty()) {
            why = part.failure;
            if (part.headers.status >= 400) {
                status = part.headers.status;
            }
        } else if (rc != CURLE_OK) {
            why = curl_error_text(rc, part.errbuf);
            if (rc == CURLE_OPERATION_TIMEDOUT) {
                kind = http::ErrorKind::timeout;
            }
        } else if (!part.accepted) {
            why = "The server sent no usable answer";
        } else if (!part_finished(part)) {
            why = fmt::format("The connection closed after {} of {} bytes", part.done, *part.end + 1 - part.begin);
        } else {
            part.complete = true;
            return;
        }
        attempt_failed(part, why, kind, status, first);
    }

    void attempt_failed(Part& part, const std::string& why, http::ErrorKind kind, std::optional<long> status,
                        bool first) {
        if (need_single_stream && &part != adopt_as_stream) {
            return; // the part is given up: one stream takes over the whole transfer
        }
        if (has_all_bytes(part) && !part.failure_ends_download) {
            part.complete = true;
            return;
        }
        if (part.failure_ends_download || (first && part.index == 0 && !started())) {
            fail_download(why, kind, status);
            return;
        }
        if (part.done > part.furthest) {
            part.furthest = part.done;
            part.failures = 0; // it got further than ever: give it its attempts back
        }
        ++part.failures;
        if (part.failures > options.part_retries) {
            fail_download(why, kind, status);
            return;
        }
        spdlog::warn("Download part {} failed ({}); trying again from byte {}", part.index, why,
                     part.ranged ? part.begin + part.done : 0);
        part.retry_at = Clock::now() + options.retry_delay;
    }

    bool started() {
        std::lock_guard lock(mutex);
        return start_settled && !start_error;
    }

    void fail_download(const std::string& why, http::ErrorKind kind, std::optional<long> status = std::nullopt) {
        if (!fatal) {
            fatal = why;
            fatal_kind = kind;
            fatal_status = status;
        }
    }

    void switch_to_single_stream() {
        if (adopt_as_stream != nullptr) {
            Part* keep = adopt_as_stream;
            for (auto& p : parts) {
                if (p.get() != keep) {
                    drop_attempt(*p);
                }
            }
            std::erase_if(parts, [keep](const auto& p) { return p.get() != keep; });
            keep->index = 0;
        } else {
            drop_all();
            parts.clear();
            parts.push_back(plain_stream()); // its first attempt still decides a pending start
            launch(*parts.front());
        }
        downloaded = parts.front()->done;
        part_count = 1;
        adopt_as_stream = nullptr;
        need_single_stream = false;
        spdlog::info("The server ignores ranges; downloading {} as one stream", url);
    }

    void collect_finished_attempts() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            Part* part = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &part);
            const CURLcode rc = msg->data.result;
            drop_attempt(*part);
            attempt_ended(*part, rc);
        }
    }

    void check_stalls() {
        const auto now = Clock::now();
        for (auto& p : parts) {
            if (p->easy != nullptr && !p->held && p->watch.expired(now)) {
                drop_attempt(*p);
                const bool first = p->first_attempt;
                p->first_attempt = false;
                attempt_failed(*p, stall_error_text(timeout, url), http::ErrorKind::timeout, std::nullopt, first);
            }
        }
    }

    // Carries out a pause or a resume asked for by a caller.
    void apply_hold(bool hold) {
        if (hold == holding) {
            return;
        }
        holding = hold;
        for (auto& p : parts) {
            if (hold) {
                if (p->easy == nullptr) {
                    continue;
                }
                if (p->ranged || ends_only_by_close(*p)) {
                    // Resumed later with a range from where it stopped, or from byte 0.
                    drop_attempt(*p);
                } else {
                    curl_easy_pause(p->easy, CURLPAUSE_ALL);
                    p->held = true;
                }
            } else if (p->held) {
                p->held = false;
                p->watch.touch();
                curl_easy_pause(p->easy, CURLPAUSE_CONT);
            } else if (!p->complete && p->easy == nullptr && !p->retry_at) {
                p->first_attempt = false;
                launch(*p);
            }
        }
    }

    void launch_due_retries() {
        const auto now = Clock::now();
        for (auto& p : parts) {
            if (p->retry_at && *p->retry_at <= now && p->easy == nullptr) {
                launch(*p);
            }
        }
    }

    std::chrono::milliseconds next_wait() const {
        auto wait = kLoopWait;
        if (holding) {
            return wait; // no retry is launched while paused: a due one must not make the loop spin
        }
        const auto now = Clock::now();
        for (const auto& p : parts) {
            if (p->retry_at) {
                const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(*p->retry_at - now);
                wait = std::clamp(due, std::chrono::milliseconds(0), wait);
            }
        }
        return wait;
    }

    // The worker: drives every part through libcurl's multi interface until the file is
    // complete, the download fails, or a caller stops it.
    void run() {
        bool stopped_by_caller = false;
        try {
            for (auto& p : parts) {
                launch(*p);
            }
            while (!fatal) {
                bool hold = false;
                bool quit = false;
                std::uint64_t seen = 0;
                {
                    std::lock_guard lock(mutex);
                    hold = state == State::paused;
                    quit = stop_requested || destroying;
                    seen = requested;
                }
                if (quit) {
                    stopped_by_caller = true;
                    drop_all();
                    break;
                }
                apply_hold(hold);
                {
                    std::lock_guard lock(mutex);
                    applied = seen;
                }
                state_cv.notify_all();
                if (!hold) {
                    launch_due_retries();
                }

                int running = 0;
                const CURLMcode mc = curl_multi_perform(multi, &running);
                if (mc != CURLM_OK) {
                    fail_download(std::string("libcurl: ") + curl_multi_strerror(mc), http::ErrorKind::connection);
                    break;
                }
                collect_finished_attempts();
                if (adopt_as_stream != nullptr || need_single_stream) {
                    switch_to_single_stream();
                }
                check_stalls();
                if (fatal) {
                    break;
                }
                if (std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p->complete; })) {
                    break;
                }
                curl_multi_poll(multi, nullptr, 0, static_cast<int>(next_wait().count()), nullptr);
            }
        } catch (const std::exception& e) {
            fail_download(e.what(), http::ErrorKind::connection);
        }
        drop_all();

        if (!stopped_by_caller && !fatal) {
            combine();
        } else if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }

        std::lock_guard lock(mutex);
        if (fatal) {
            errors.push_back(*fatal);
            state = State::finished;
            success = false;
            if (!start_settled) {
                start_error.emplace(fatal_kind.value_or(http::ErrorKind::connection), *fatal, fatal_status);
            }
        }
        start_settled = true;
        worker_done = true;
        applied = requested;
        sampler_stop = true;
        state_cv.notify_all();
        sampler_cv.notify_all();
    }

    // The short final step: everything reached the disk and the file has the expected size.
    void combine() {
        {
            std::lock_guard lock(mutex);
            state = State::combining;
        }
        std::optional<std::string> problem;
        std::uint64_t expected = total;
        if (total == 0) {
            // Length unknown: the one stream's bytes are the file, whatever an earlier try left.
            expected = parts.front()->done;
            if (::ftruncate(fd, static_cast<off_t>(expected)) != 0) {
                problem = with_errno("Cannot set the size of " + dest, errno);
            }
        }
        if (!problem && ::fsync(fd) != 0) {
            problem = with_errno("Cannot flush " + dest, errno);
        }
        struct stat st {};
        if (!problem && ::fstat(fd, &st) != 0) {
            problem = with_errno("Cannot check " + dest, errno);
        }
        if (!problem && static_cast<std::uint64_t>(st.st_size) != expected) {
            problem = fmt::format("The downloaded file has {} bytes instead of {}", st.st_size, expected);
        }
        if (::close(fd) != 0 && !problem) {
            problem = with_errno("Cannot close " + dest, errno);
        }
        fd = -1;
        std::lock_guard lock(mutex);
        if (problem) {
            errors.push_back(*problem);
        }
        success = !problem;
        state = State::finished;
    }

    void run_sampler() {
        auto next = Clock::now() + TransferRate::kInterval;
        std::unique_lock lock(mutex);
        while (!sampler_cv.wait_until(lock, next, [this] { return sampler_stop; })) {
            const auto now_bytes = downloaded.load();
            if (state == State::paused) {
                rate.skip(now_bytes);
            } else {
                rate.sample(now_bytes, total);
            }
            next += TransferRate::kInterval;
            if (next < Clock::now()) {
                next = Clock::now() + TransferRate::kInterval;
            }
        }
    }

    // Posts a request to the worker and waits until it has carried it out.
    void hand_to_worker(std::unique_lock<std::mutex>& lock) {
        const std::uint64_t mine = ++requested;
        if (multi != nullptr) {
            curl_multi_wakeup(multi);
        }
        state_cv.wait(lock, [&] { return applied >= mine || worker_done; });
    }
};

// ---------------------------------------------------------------------------------------

SegmentedDownloader::SegmentedDownloader(std::string url, std::string dest, std::chrono::milliseconds timeout,
                                         SegmentedOptions options)
    : impl_(std::make_unique<Impl>(std::move(url), std::move(dest), timeout, std::move(options))) {
    const ProbeResult found = probe(impl_->url, impl_->timeout);
    impl_->total = found.total;
    impl_->ranges = found.ranges;
    impl_->validator = found.validator;
    if (found.ranges && !found.validator.value.empty()) {
        impl_->if_range.reset(curl_slist_append(nullptr, ("If-Range: " + found.validator.value).c_str()));
    }
    impl_->plan_parts();
    spdlog::debug("Download of {}: {} bytes, ranges {}, {} part(s)", impl_->url, impl_->total,
                  impl_->ranges ? "served" : "not served", impl_->parts.size());
}

SegmentedDownloader::~SegmentedDownloader() = default;

void SegmentedDownloader::start() {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        if (d.state != State::ready || d.worker.joinable()) {
            throw std::logic_error("The download was already started.");
        }
    }
    auto fail_now = [&d](const std::string& why) {
        if (d.fd >= 0) {
            ::close(d.fd); // the object may live on after a failed start
            d.fd = -1;
        }
        std::lock_guard lock(d.mutex);
        d.errors.push_back(why);
        d.state = State::finished;
        d.worker_done = true;
        throw std::runtime_error(why);
    };
    // The parent folder must exist: it is the caller's to make.
    d.fd = ::open(d.dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (d.fd < 0) {
        fail_now(with_errno("Cannot create " + d.dest, errno));
    }
    if (d.total > 0) {
        // Reserve the space now, so a full disk shows at once and not in the middle.
#ifdef __linux__
        int rc = ::fallocate(d.fd, 0, 0, static_cast<off_t>(d.total)) == 0 ? 0 : errno;
#else
        int rc = EOPNOTSUPP;
#endif
        if (rc == EOPNOTSUPP || rc == ENOSYS || rc == EINVAL) {
            rc = ::ftruncate(d.fd, static_cast<off_t>(d.total)) == 0 ? 0 : errno;
        }
        if (rc != 0) {
            fail_now(with_errno(fmt::format("Cannot reserve {} bytes for {}", d.total, d.dest), rc));
        }
    }
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        fail_now("libcurl could not create a transfer set");
    }
    // Each part gets a connection of its own: multiplexing the parts over one HTTP/2
    // connection would give up the per-connection throughput that splitting is for.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    {
        std::lock_guard lock(d.mutex);
        d.multi = multi;
    }
    d.worker = std::thread([&d] { d.run(); });
    d.sampler = std::thread([&d] { d.run_sampler(); });

    std::unique_lock lock(d.mutex);
    d.state_cv.wait(lock, [&d] { return d.start_settled || d.worker_done; });
    if (d.start_error) {
        throw *d.start_error;
    }
}

std::string SegmentedDownloader::status() const {
    std::lock_guard lock(impl_->mutex);
    return state_name(impl_->state);
}

bool SegmentedDownloader::is_finished() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state == State::finished || (impl_->state != State::ready && impl_->worker_done);
}

bool SegmentedDownloader::is_successful() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) {
            return false;
        }
    }
    for (int check = 0; check < 15 && status() != "finished"; ++check) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != State::finished) {
        throw std::runtime_error(
            fmt::format("The download task must be finished in order to see if it's successful. (current status is {})",
                        state_name(impl_->state)));
    }
    return impl_->success && impl_->errors.empty();
}

std::vector<std::string> SegmentedDownloader::errors() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->errors;
}

double SegmentedDownloader::progress() const {
    const auto total = impl_->total;
    if (total == 0) {
        return 0.0;
    }
    return std::min(1.0, static_cast<double>(impl_->downloaded.load()) / static_cast<double>(total));
}

std::string SegmentedDownloader::speed_text() const {
    std::lock_guard lock(impl_->mutex);
    const double speed = impl_->state == State::paused ? 0.0 : impl_->rate.speed();
    return byte_count_text(speed) + "/s";
}

std::string SegmentedDownloader::downloaded_text() const {
    return byte_count_text(static_cast<double>(std::min(impl_->downloaded.load(), impl_->total)));
}

std::string SegmentedDownloader::total_text() const {
    return byte_count_text(static_cast<double>(impl_->total));
}

std::string SegmentedDownloader::remaining_text() const {
    std::lock_guard lock(impl_->mutex);
    const double remaining = impl_->state == State::paused ? 0.0 : impl_->rate.remaining();
    // Far beyond any real wait; keeps the conversion defined when the speed is tiny.
    constexpr double kLongest = 1e15;
    return duration_text(remaining > 0 ? static_cast<std::uint64_t>(std::min(remaining, kLongest)) : 0);
}

void SegmentedDownloader::pause() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->state != State::downloading || impl_->stop_requested || impl_->worker_done) {
        return;
    }
    impl_->state = State::paused;
    impl_->hand_to_worker(lock);
}

void SegmentedDownloader::resume() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->state != State::paused || impl_->worker_done) {
        return;
    }
    impl_->state = State::downloading;
    impl_->hand_to_worker(lock);
}

void SegmentedDownloader::stop() {
    std::unique_lock lock(impl_->mutex);
    if (impl_->state != State::downloading || impl_->stop_requested || impl_->worker_done) {
        return;
    }
    impl_->stop_requested = true;
    impl_->stopped = true;
    impl_->hand_to_worker(lock);
}

std::string SegmentedDownloader::destination() const {
    return impl_->dest;
}

std::uint64_t SegmentedDownloader::total_size() const {
    return impl_->total;
}

std::uint64_t SegmentedDownloader::downloaded_bytes() const {
    return impl_->downloaded.load();
}

int SegmentedDownloader::part_count() const {
    return impl_->part_count.load();
}

std::unique_ptr<FileDownloader> make_segmented_downloader(const std::string& url, const std::string& dest,
                                                          int timeout_s) {
    return std::make_unique<SegmentedDownloader>(url, dest, std::chrono::seconds(timeout_s));
}

} // namespace vxh
