#include "platform/curl_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using vxh::ResponseHeaders;
using U64 = std::optional<std::uint64_t>;

struct HeaderCase {
    const char* name;
    std::vector<std::string> lines; // as libcurl hands them over, line ends included
    long status;
    std::string reason;
    U64 content_length;
    U64 range_first;
    U64 range_last;
    U64 range_total;
    bool intermediate;
    std::string etag = "";
    std::string last_modified = "";
    bool chunked = false;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

class ResponseHeadersTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ResponseHeadersTest, ReadsTheLastAnswer) {
    const auto& c = GetParam();
    ResponseHeaders h;
    bool ended = false;
    for (const auto& line : c.lines) {
        ended = h.feed(line);
    }
    EXPECT_TRUE(ended) << "the blank line ends the headers";
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.reason, c.reason);
    EXPECT_EQ(h.content_length, c.content_length);
    EXPECT_EQ(h.range_first, c.range_first);
    EXPECT_EQ(h.range_last, c.range_last);
    EXPECT_EQ(h.range_total, c.range_total);
    EXPECT_EQ(h.is_intermediate(), c.intermediate);
    EXPECT_EQ(h.etag, c.etag);
    EXPECT_EQ(h.last_modified, c.last_modified);
    EXPECT_EQ(h.chunked, c.chunked);
}

constexpr std::uint64_t k5GiB = 5ULL << 30;

INSTANTIATE_TEST_SUITE_P(
    Answers, ResponseHeadersTest,
    ::testing::Values(
        // Offsets and sizes past 2^32 (and past 2^31) must survive: the game archive is about 5 GB.
        HeaderCase{"range_beyond_4GiB",
                   {"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 4294967296-5368709119/5368709120\r\n",
                    "Content-Length: 1073741824\r\n", "\r\n"},
                   206,
                   "Partial Content",
                   1073741824,
                   4294967296,
                   k5GiB - 1,
                   k5GiB,
                   false},
        HeaderCase{"first_byte_of_a_5GiB_file",
                   {"HTTP/1.1 206 Partial Content\r\n", "content-range:  bytes 0-0/5368709120 \r\n", "\r\n"},
                   206,
                   "Partial Content",
                   std::nullopt,
                   0,
                   0,
                   k5GiB,
                   false},
        HeaderCase{"whole_5GiB_file",
                   {"HTTP/1.1 200 OK\r\n", "CONTENT-LENGTH: 5368709120\r\n", "\r\n"},
                   200,
                   "OK",
                   k5GiB,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false},
        HeaderCase{"unknown_total",
                   {"HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 0-0/*\r\n", "\r\n"},
                   206,
                   "Partial Content",
                   std::nullopt,
                   0,
                   0,
                   std::nullopt,
                   false},
        HeaderCase{"numbers_that_do_not_fit_or_are_not_numbers",
                   {"HTTP/1.1 206 Partial Content\r\n", "Content-Length: 12x\r\n",
                    "Content-Range: bytes -1-99999999999999999999/18446744073709551616\r\n", "\r\n"},
                   206,
                   "Partial Content",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false},
        HeaderCase{"redirect_then_answer",
                   {"HTTP/1.1 302 Found\r\n", "Location: /elsewhere\r\n", "Content-Length: 5\r\n", "\r\n",
                    "HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "\r\n"},
                   200,
                   "OK",
                   3,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false},
        HeaderCase{"redirect_alone",
                   {"HTTP/1.1 301 Moved Permanently\r\n", "Location: /elsewhere\r\n", "\r\n"},
                   301,
                   "Moved Permanently",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   true},
        // The reason phrase is optional; curl accepts such an answer, so must we.
        HeaderCase{"status_line_without_reason",
                   {"HTTP/1.1 200\r\n", "Content-Length: 3\r\n", "\r\n"},
                   200,
                   "",
                   3,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false},
        HeaderCase{"http2_status_line",
                   {"HTTP/2 206 \r\n", "content-range: bytes 10-19/20\r\n", "\r\n"},
                   206,
                   "",
                   std::nullopt,
                   10,
                   19,
                   20,
                   false},
        // The validators of the last answer only; the coding that comes last delimits the body.
        HeaderCase{"validators_and_chunked_coding",
                   {"HTTP/1.1 302 Found\r\n", "Location: /elsewhere\r\n", "ETag: \"old\"\r\n", "\r\n",
                    "HTTP/1.1 200 OK\r\n", "etag: W/\"v1\"\r\n", "Last-Modified: Mon, 01 Jan 2024 10:00:00 GMT\r\n",
                    "Transfer-Encoding: gzip, Chunked\r\n", "\r\n"},
                   200,
                   "OK",
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   false,
                   "W/\"v1\"",
                   "Mon, 01 Jan 2024 10:00:00 GMT",
                   true}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

} // namespace
