#pragma once
// Blocking HTTP GET on libcurl: redirects followed, TLS verified against the
// system's authorities, gzip/brotli/zstd bodies decoded, no header, cookie or
// credential of our own, and a fresh connection for every query.

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace vxh::http {

enum class ErrorKind {
    connection, // refused, unreachable, name or TLS failure, too many redirects
    timeout,    // connecting or a wait for data took longer than the time-out
    status,     // the server answered 400..599 (only where the caller asks for the check)
    json,       // the body is not valid JSON
};

// The one base error of the HTTP client; what() is the text a log or the user sees.
class HttpError : public std::runtime_error {
public:
    HttpError(ErrorKind kind, const std::string& what, std::optional<long> status = std::nullopt)
        : std::runtime_error(what), kind_(kind), status_(status) {}
    ErrorKind kind() const noexcept { return kind_; }
    bool is_timeout() const noexcept { return kind_ == ErrorKind::timeout; }
    std::optional<long> status() const noexcept { return status_; }

private:
    ErrorKind kind_;
    std::optional<long> status_;
};

struct Response {
    long status = 0;
    std::string body;
    std::string url;    // the address finally answered, after redirects
    std::string reason; // the status line's reason phrase ("Not Found"); empty when the server sent none

    // Throws HttpError(status) for 400..599.
    const Response& raise_for_status() const;
    // Parses the body; throws HttpError(json) when it is not valid JSON.
    nlohmann::ordered_json json() const;
};

// The text raise_for_status() gives: "404 Client Error: Not Found for url: <url>".
std::string status_error_text(long status, const std::string& reason, const std::string& url);

// The largest answer body get() reads, counted after decoding: the API's answers are a few
// hundred bytes, and a small compressed answer could otherwise inflate to gigabytes in memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;

// How long the whole answer may take, counted from the start of the query, in time-outs: a server
// that sends a byte now and then is never quiet for a whole time-out, yet must not hold a query
// (and the thread waiting on it) for as long as it likes.
inline constexpr int kWholeAnswerTimeouts = 3;

enum class WholeAnswer {
    limited,   // kWholeAnswerTimeouts time-outs, for an API answer
    unlimited, // only the waits are bounded, for a file whose size says nothing of its time
};

// Throws HttpError(connection|timeout) when no answer arrives; any status is returned.
// The time-out bounds connecting and each wait for data; with WholeAnswer::limited the whole
// query also ends as a time-out after kWholeAnswerTimeouts time-outs.
// A body larger than max_body fails as a connection failure does, and nothing more is read.
Response get(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body = kMaxAnswerBytes,
             WholeAnswer whole = WholeAnswer::limited);

} // namespace vxh::http
