/*
 * Shared libcurl plumbing for the HTTP client: one-time global initialisation, handle creation,
 * the option set for GET requests, parsing of response header lines, and a watch that aborts a
 * transfer left waiting for data. install_data_watch must run before the transfer, so the watch is
 * reset and its callbacks see it; throw_transfer_error then reads its stalled flag to tell a stall
 * from libcurl's own failures.
 */
#include "platform/curl_support.h"

#include "platform/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <limits>
#include <stdexcept>

namespace vxh {

namespace {

constexpr long kMaxRedirects = 10;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Accepts only a whole unsigned decimal: "12" parses, but "", "12 ", "-1" and anything above
// 2^64-1 give nullopt.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// Runs once libcurl has a connection and is about to send the request: it marks the watch
// connected and touches it. Returning anything but CURLE_PREREQFUNC_OK would abort the transfer.
int on_connected(void* user, char*, char*, int, int) {
    auto* watch = static_cast<CurlDataWatch*>(user);
    watch->connected = true;
    watch->touch();
    return CURL_PREREQFUNC_OK;
}

// Called by libcurl at least once a second while a transfer waits. A low-speed limit
// would average over a period instead of bounding each wait.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* watch = static_cast<CurlDataWatch*>(user);
    // A nonzero return makes libcurl abort the transfer; stalled records that the abort came from
    // this watch, which throw_transfer_error relies on.
    if (watch->expired(CurlDataWatch::Clock::now())) {
        watch->stalled = true;
        return 1;
    }
    return 0;
}

} // namespace

void ensure_curl_global_init() {
    // A function-local static is initialised exactly once even when threads race here.
    // The matching cleanup is left to process exit: handles may live until then.
    static const CURLcode rc = [] {
#ifndef _WIN32
        std::signal(SIGPIPE, SIG_IGN); // a peer that closes must not end the process
#endif
        return curl_global_init(CURL_GLOBAL_DEFAULT);
    }();
    // The stored result is checked at every call, so a failed initialisation throws for every
    // caller, not only the first.
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
    }
}

EasyHandle make_easy_handle() {
    ensure_curl_global_init();
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        throw http::HttpError(http::ErrorKind::connection, "libcurl could not create a handle");
    }
    return handle;
}

void set_get_options(CURL* h, const std::string& url, std::chrono::milliseconds timeout, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Both the first URL and every redirect target are limited to http and https, so a Location
    // header cannot lead to another scheme.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Only the connect phase is bounded here; the whole answer's limit comes from
    // limit_whole_answer, and stalls are caught by the data watch.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A request that ends (a time-out, a stop) while its name is still being looked up would wait for
    // the lookup's thread, as long as the system's name servers take; the thread ends on its own.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
}

std::string curl_error_text(CURLcode rc, const char* errbuf) {
    // libcurl's buffer is more specific than the generic code text, so it wins when filled; its
    // trailing newline is trimmed.
    if (errbuf != nullptr && errbuf[0] != '\0') {
        return std::string(trim(errbuf));
    }
    return curl_easy_strerror(rc);
}

bool ResponseHeaders::feed(std::string_view line) {
    // Each status line, a redirect's included, clears every field, so nothing from an earlier
    // response carries into the next.
    if (line.starts_with("HTTP/")) {
        *this = ResponseHeaders{};
        // "HTTP/1.1 200 OK", but also "HTTP/1.1 200" with no reason phrase.
        const auto status_line = trim(line);
        const auto sp = status_line.find(' ');
        if (sp != std::string_view::npos) {
            const auto rest = status_line.substr(sp + 1);
            const auto sp2 = rest.find(' ');
            // A code that is not a number becomes 0; with no reason phrase sp2 is npos and the
            // whole rest is the code. Example: "HTTP/1.1 301 Moved" gives 301 and "Moved".
            status = static_cast<long>(parse_number(rest.substr(0, std::min(rest.size(), sp2))).value_or(0));
            if (sp2 != std::string_view::npos) {
                reason = std::string(trim(rest.substr(sp2 + 1)));
            }
        }
        return false;
    }
    const auto value_line = trim(line);
    if (value_line.empty()) {
        return true;
    }
    const auto colon = value_line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto name = trim(value_line.substr(0, colon));
    const auto value = trim(value_line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
        content_length = parse_number(value);
    } else if (iequals(name, "Location")) {
        has_location = true;
    } else if (iequals(name, "Transfer-Encoding")) {
        // The last coding is the one that delimits the body ("gzip, chunked").
        const auto comma = value.rfind(',');
        // Example: "gzip, chunked" takes " chunked", trimmed to "chunked", so chunked is true;
        // "chunked, gzip" leaves it false.
        chunked = iequals(trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
    } else if (iequals(name, "ETag")) {
        etag = std::string(value);
    } else if (iequals(name, "Last-Modified")) {
        last_modified = std::string(value);
    } else if (iequals(name, "Content-Range") && value.starts_with("bytes ")) {
        const auto range_text = value.substr(6);
        const auto slash = range_text.find('/');
        if (slash == std::string_view::npos) {
            return false;
        }
        range_total = parse_number(range_text.substr(slash + 1));
        const auto span = range_text.substr(0, slash);
        const auto dash = span.find('-');
        if (dash != std::string_view::npos) {
            range_first = parse_number(span.substr(0, dash));
            range_last = parse_number(span.substr(dash + 1));
        }
    }
    return false;
}

void install_data_watch(CURL* handle, CurlDataWatch* watch, bool abort_from_progress) {
    watch->reset();
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, watch);
    // NOPROGRESS is switched off only on request; without that, libcurl never calls on_progress
    // and a stall would go unseen.
    if (abort_from_progress) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, watch);
    }
}

std::string stall_error_text(std::chrono::milliseconds timeout, const std::string& url) {
    return fmt::format("Operation timed out: no data received for {} milliseconds from {}", timeout.count(), url);
}

std::string answer_timeout_text(std::chrono::milliseconds limit, const std::string& url) {
    return fmt::format("Operation timed out: no complete answer within {} milliseconds from {}", limit.count(), url);
}

std::chrono::milliseconds whole_answer_limit(std::chrono::milliseconds timeout) {
    // The cap keeps the product within long, the type passed to CURLOPT_TIMEOUT_MS, so a huge
    // timeout cannot overflow when multiplied.
    constexpr long long kMaxMs = std::numeric_limits<long>::max() / http::kWholeAnswerTimeouts;
    return std::chrono::milliseconds(std::min<long long>(timeout.count(), kMaxMs) * http::kWholeAnswerTimeouts);
}

void limit_whole_answer(CURL* h, std::chrono::milliseconds timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(whole_answer_limit(timeout).count()));
}

void throw_transfer_error(CURLcode rc, const char* errbuf, const CurlDataWatch& watch, const std::string& url) {
    // A stall is checked first because it surfaces as an aborted-by-callback code, whose own text
    // would hide the cause.
    if (watch.stalled) {
        throw http::HttpError(http::ErrorKind::timeout, stall_error_text(watch.timeout, url));
    }
    throw http::HttpError(rc == CURLE_OPERATION_TIMEDOUT ? http::ErrorKind::timeout : http::ErrorKind::connection,
                          curl_error_text(rc, errbuf));
}

} // namespace vxh
