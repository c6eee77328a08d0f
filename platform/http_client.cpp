#include "platform/http_client.h"

#include "platform/curl_support.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vxh::http {

namespace {

// State shared with libcurl's callbacks during one query.
struct Transfer {
    std::string body;
    ResponseHeaders headers; // of the latest answer
    CurlDataWatch watch;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->watch.touch();
    t->body.append(data, size * count);
    return size * count;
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

Response get(const std::string& url, std::chrono::milliseconds timeout) {
    const EasyHandle handle = make_easy_handle();
    CURL* h = handle.get();

    Transfer t;
    t.watch.timeout = std::max(timeout, std::chrono::milliseconds(1)); // 0 would mean libcurl's own default
    char errbuf[CURL_ERROR_SIZE] = {};

    set_get_options(h, url, t.watch.timeout, errbuf);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every encoding this libcurl decodes
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    install_data_watch(h, &t.watch, true);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        throw_transfer_error(rc, errbuf, t.watch, url);
    }

    Response res;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    res.url = effective != nullptr ? effective : url;
    res.body = std::move(t.body);
    res.reason = std::move(t.headers.reason);
    return res;
}

} // namespace vxh::http
