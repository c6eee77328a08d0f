#include "platform/download_probe.h"

#include "platform/http_client.h"

#include <string_view>

namespace vxh::download {

namespace {

// State of the probe request shared with its callbacks.
struct Probe {
    ResponseHeaders headers;
    CurlDataWatch watch;
    bool got_body = false; // the final answer's body began: its headers are all we wanted
    std::stop_token stop;
    bool stopped = false; // the progress callback aborted the request on a stop request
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

// libcurl calls it at least once a second, also while connecting or waiting for the answer: the
// one place a blocking transfer can be given up from another thread.
int probe_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* p = static_cast<Probe*>(user);
    if (p->stop.stop_requested()) {
        p->stopped = true;
        return 1;
    }
    if (p->watch.expired(CurlDataWatch::Clock::now())) {
        p->watch.stalled = true;
        return 1;
    }
    return 0;
}

http::HttpError stopped_error(const std::string& url) {
    return http::HttpError(http::ErrorKind::connection, "The request to " + url + " was stopped");
}

} // namespace

Validator Validator::of(const ResponseHeaders& h) {
    // A tag, even a weak one, tells versions apart better than a date that changes once a second.
    if (!h.etag.empty()) {
        return {h.etag, true};
    }
    return {h.last_modified, false};
}

ProbeResult probe(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop) {
    if (stop.stop_requested()) {
        throw stopped_error(url);
    }
    const EasyHandle handle = make_easy_handle();
    CURL* h = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Probe p;
    p.watch.timeout = timeout;
    p.stop = std::move(stop);
    set_get_options(h, url, timeout, errbuf);
    curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, probe_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &p);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, probe_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &p);
    install_data_watch(h, &p.watch, true);
    // It wants only the headers, so its answer is short whatever the file's size.
    limit_whole_answer(h, timeout);
    // The watch's own progress check, with the stop request in front of it.
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, probe_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &p);

    const CURLcode rc = curl_easy_perform(h);
    if (p.stopped) {
        throw stopped_error(url);
    }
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

} // namespace vxh::download
