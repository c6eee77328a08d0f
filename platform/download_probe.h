#pragma once
// The segmented downloader's first request: one byte, to learn the file's size, whether
// ranges are served, and what tells this version of the file from another.

#include "platform/curl_support.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace vxh::download {

// What tells one version of the file from another: a strong ETag, else Last-Modified.
struct Validator {
    std::string value; // empty: the server gave none
    bool is_etag = false;

    static Validator of(const ResponseHeaders& h);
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

// Asks for the first byte: a 206 with "bytes 0-0/N" tells the size and that ranges are
// served; a 200 tells the size (if any) and that they are not.
// Throws http::HttpError: connection (an HTTP error status included) or timeout.
ProbeResult probe(const std::string& url, std::chrono::milliseconds timeout);

} // namespace vxh::download
