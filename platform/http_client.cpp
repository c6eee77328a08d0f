#include "platform/http_client.h"

#include "platform/curl_support.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace vxh::http {

namespace {

constexpr long kMaxRedirects = 10;

// State shared with libcurl's callbacks during one query.
struct Transfer {
    std::string body;
    std::string reason; // reason phrase of the latest status line
    CurlDataWatch watch;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
        s.remove_suffix(1);
    }
    return s;
}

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
        // A new response begins (after a redirect or an interim answer): only the last one counts.
        t->body.clear();
        t->reason.clear();
        const auto code = line.find(' ');
        const auto phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (phrase != std::string_view::npos) {
            t->reason = std::string(trim(line.substr(phrase + 1)));
        }
    }
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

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
    ensure_curl_global_init();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) {
        throw HttpError(ErrorKind::connection, "libcurl could not create a handle");
    }
    CURL* h = handle.get();

    Transfer t;
    t.watch.timeout = std::max(timeout, std::chrono::milliseconds(1)); // 0 would mean libcurl's own default
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every encoding this libcurl decodes
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); // queries run on several threads
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.watch.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    install_data_watch(h, &t.watch, true);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (t.watch.stalled) {
            throw HttpError(ErrorKind::timeout, stall_error_text(t.watch.timeout, url));
        }
        const std::string text = errbuf[0] != '\0' ? std::string(trim(errbuf)) : curl_easy_strerror(rc);
        throw HttpError(rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::connection, text);
    }

    Response res;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    res.url = effective != nullptr ? effective : url;
    res.body = std::move(t.body);
    res.reason = std::move(t.reason);
    return res;
}

} // namespace vxh::http
