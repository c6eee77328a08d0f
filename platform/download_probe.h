#pragma once
// The segmented downloader's first request: one byte, to learn the file's size, whether
// ranges are served, and what tells this version of the file from another.

#include "platform/curl_support.h"

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

namespace vxh::download {

// What tells one version of the file from another: the ETag, else Last-Modified.
struct Validator {
    std::string value; // empty: the server gave none
    bool is_etag = false;

    static Validator of(const ResponseHeaders& h);
    bool is_weak() const { return is_etag && value.starts_with("W/"); }
    // What range requests carry in If-Range: a strong tag, or the date of an answer without a tag.
    // A weak tag never matches there, so every range would come back as the whole file.
    std::string if_range() const { return is_weak() ? std::string() : value; }
    const std::string& seen_in(const ResponseHeaders& h) const { return is_etag ? h.etag : h.last_modified; }
    // The answer names another version; one that names none shows no change. A weak tag is
    // compared weakly: W/"v1" and "v1" name the same version.
    bool differs_in(const ResponseHeaders& h) const {
        const std::string& seen = seen_in(h);
        if (value.empty() || seen.empty()) {
            return false;
        }
        return is_weak() ? opaque_tag(seen) != opaque_tag(value) : seen != value;
    }

private:
    static std::string_view opaque_tag(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }
};

struct ProbeResult {
    std::uint64_t total = 0; // 0: not announced
    bool ranges = false;
    Validator validator;
};

// Asks for the first byte: a 206 with "bytes 0-0/N" tells the size and that ranges are
// served; a 200 tells the size (if any) and that they are not.
// Throws http::HttpError: connection (an HTTP error status included) or timeout. A stop request
// aborts the request within about a second (a connection error that says so).
ProbeResult probe(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop = {});

} // namespace vxh::download
