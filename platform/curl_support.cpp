#include "platform/curl_support.h"

#include <fmt/format.h>

#include <csignal>
#include <stdexcept>

namespace vxh {

namespace {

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
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
    }
}

void install_data_watch(CURL* handle, CurlDataWatch* watch, bool abort_from_progress) {
    watch->reset();
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, watch);
    if (abort_from_progress) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, watch);
    }
}

std::string stall_error_text(std::chrono::milliseconds timeout, const std::string& url) {
    return fmt::format("Operation timed out: no data received for {} milliseconds from {}", timeout.count(), url);
}

} // namespace vxh
