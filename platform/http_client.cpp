/*
 * Performs one GET per call on a fresh easy handle, driven through a private multi handle so that
 * a stalled transfer ends promptly. The body and header callbacks share a Transfer, and each
 * touches the data watch. The header callback restarts the body at every new status line, and the
 * body callback stops the transfer once max_body would be exceeded. get then turns an oversize
 * body or a failed transfer into HttpError and fills a Response from the final answer.
 */
#include "platform/http_client.h"

#include "platform/curl_support.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

namespace vxh::http {

namespace {

// State shared with libcurl's callbacks during one query.
struct Transfer {
    std::string body;
    ResponseHeaders headers; // of the latest answer
    CurlDataWatch watch;
    std::size_t max_body = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->watch.touch();
    // Written as a subtraction because body.size() never passes max_body, so it cannot wrap: with
    // 4 MiB allowed and 10 bytes left, a 16-byte chunk is refused.
    if (size * count > t->max_body - t->body.size()) {
        t->too_large = true;
        return 0; // anything but the size handed over ends the transfer
    }
    t->body.append(data, size * count);
    return size * count;
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer on a multi handle of its own, so that the wait for data ends when the
// watch runs out: curl_easy_perform only looks at the watch about once a second.
CURLcode perform(CURL* h, CurlDataWatch& watch) {
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    // A multi handle that cannot be created, or cannot take the easy handle, is reported as out of
    // memory.
    if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode result = CURLE_OK;
    for (int running = 1; running > 0;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                // The finished transfer's own result replaces CURLE_OK.
                result = msg->data.result;
            }
        }
        if (running == 0) {
            break;
        }
        const auto now = CurlDataWatch::Clock::now();
        if (watch.expired(now)) {
            watch.stalled = true;
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        // libcurl shortens the wait further for its own timers (the connection time-out).
        auto wait = std::chrono::milliseconds(1000);
        // Once connected, the poll wakes 1 ms after the watch would run out. With a 5000 ms
        // time-out and 4700 ms since the last data, it waits 301 ms; the clamp keeps the wait
        // between 1 and 1000 ms.
        if (watch.connected) {
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(watch.last + watch.timeout - now) +
                   std::chrono::milliseconds(1);
        }
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(wait.count(), 1, 1000)),
                        nullptr);
    }
    // The easy handle leaves the multi handle before the multi handle is cleaned up, so get can
    // still read its info.
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->watch.touch();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a redirect or an interim answer): only the last one counts.
        t->body.clear();
    }
    t->headers.feed(line);
    return size * count;
}

} // namespace

std::string status_error_text(long status, const std::string& reason, const std::string& url) {
    // Below 500 counts as a client error, and 500 and above as a server error; an empty reason
    // drops the reason part of the text.
    const char* side = status < 500 ? "Client" : "Server";
    return reason.empty() ? fmt::format("{} {} Error for url: {}", status, side, url)
                          : fmt::format("{} {} Error: {} for url: {}", status, side, reason, url);
}

const Response& Response::raise_for_status() const {
    if (status >= 400 && status < 600) {
        throw HttpError(ErrorKind::status, status_error_text(status, reason, url), status);
    }
    return *this;
}

nlohmann::ordered_json Response::json() const {
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        throw HttpError(ErrorKind::json, fmt::format("Invalid JSON in the answer from {}: {}", url, e.what()));
    }
}

Response get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body, WholeAnswer whole) {
    const EasyHandle handle = make_easy_handle();
    CURL* h = handle.get();

    Transfer t;
    t.max_body = max_body;
    t.watch.timeout = std::max(timeout, std::chrono::milliseconds(1)); // 0 would mean libcurl's own default
    char errbuf[CURL_ERROR_SIZE] = {};

    set_get_options(h, url, t.watch.timeout, errbuf);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every encoding this libcurl decodes
    // Together these stop a connection from being reused or kept, so each query connects anew.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    install_data_watch(h, &t.watch, false);
    if (whole == WholeAnswer::limited) {
        limit_whole_answer(h, t.watch.timeout);
    }

    const CURLcode rc = perform(h, t.watch);
    // Checked before rc, because the aborted write also fails the transfer and the size message is
    // the clearer one.
    if (t.too_large) {
        throw HttpError(
            ErrorKind::connection,
            fmt::format("The answer from {} is larger than {} bytes; it was not read further.", url, max_body));
    }
    if (rc != CURLE_OK) {
        throw_transfer_error(rc, errbuf, t.watch, url);
    }

    Response res;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    // When libcurl gives no effective URL, the requested one is reported.
    res.url = effective != nullptr ? effective : url;
    res.body = std::move(t.body);
    res.reason = std::move(t.headers.reason);
    return res;
}

} // namespace vxh::http
