/*
 * Checks the libcurl-based HTTP layer in two ways. A parameterized suite feeds header lines one at
 * a time to ResponseHeaders, the way libcurl delivers them, and checks that the parsed fields
 * describe only the last answer in a redirect chain. The cases cover 64-bit sizes, numbers that do
 * not parse, and status lines without a reason phrase. A second test forks a child that moves into
 * mount and network namespaces of its own, with a loopback name server that never replies, and
 * writes one report line per request. The parent reads that report and checks each request's error
 * kind and duration, or skips the test when the isolation could not be set up.
 */
#include "platform/curl_support.h"

#include "platform/http_client.h"
#include "platform/segmented_downloader.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using vxh::ResponseHeaders;
using U64 = std::optional<std::uint64_t>;

// One header sequence and the values expected after feeding it. An optional field stays nullopt
// when its header is absent or its number does not parse. The last three fields default to empty
// or false, so cases without validators can leave them out.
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

// GoogleTest calls this to print a parameter in failure messages, so a failure shows only the case
// name instead of every field.
void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

class ResponseHeadersTest : public ::testing::TestWithParam<HeaderCase> {};

// The loop keeps only the result of the last feed call, so the check below requires feed to report
// the end exactly on the final blank line.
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

// 5 << 30 is 5368709120, the total in the range cases; k5GiB - 1 is 5368709119, the last byte
// offset.
constexpr std::uint64_t k5GiB = 5ULL << 30;

// The name generator turns each case name into the test's suffix, so names must stay valid
// identifiers and be unique.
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

// Becomes root of a user namespace of its own, where a normal user may make the others.
std::optional<std::string> enter_a_user_namespace() {
    // Read before unshare, because the maps written below need the caller's ids as seen from the
    // outer namespace.
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    // An unprivileged process must deny setgroups before the kernel lets it write gid_map.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Maps root inside the new namespace to the caller's uid outside, for a range of one id.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return std::nullopt;
}

// Puts the calling process into a network of its own whose only name server (127.0.0.1) takes every
// question and never answers, each lookup waiting 10 s for it; its mounts become its own first, so
// that the name server's file it replaces is replaced for it alone. Answers why it could not.
std::optional<std::string> isolate_with_a_silent_name_server(const std::filesystem::path& folder) {
    // The first attempt works when the process already has the rights; otherwise it becomes root
    // of a new user namespace and tries once more.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        if (const auto why = enter_a_user_namespace()) {
            return why;
        }
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            return std::string("unshare: ") + std::strerror(errno);
        }
    }
    // Recursively private mounts keep the bind mount of resolv.conf below from propagating back to
    // the parent's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private mounts: ") + std::strerror(errno);
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) {
        return std::string("loopback: ") + std::strerror(errno);
    }
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
        return std::string("loopback up: ") + std::strerror(errno);
    }
    ::close(control);
    const std::filesystem::path conf = folder / "resolv.conf";
    // With timeout:10 and attempts:1, each lookup sends a single query and waits 10 s for it. That
    // is the long wait the requests must not sit through.
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
    // The bind mount replaces /etc/resolv.conf only in this mount namespace, so the resolver in
    // this process reads the file written above.
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("resolv.conf: ") + std::strerror(errno);
    }
    // Bound and never read: every question is taken and none answered.
    const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::string("name server: ") + std::strerror(errno);
    }
    return std::nullopt;
}

// A name that never resolves must not hold a request past its time-out: libcurl would otherwise wait
// for its resolver thread to end when the request ends, however it ends (a time-out, or the owner
// giving it up), and so for as long as the system's name lookups take.
TEST(NameResolution, ARequestForANameThatNeverResolvesEndsInTime) {
    // The host name matters only in that it must go to the silent name server, where its lookup
    // hangs instead of failing fast.
    const std::string url = "http://vxh-launcher-test.name-that-never-resolves.test/VXH_Patch.7z";
    // Each case pairs a request that takes the destination path with the kind of HttpError it must
    // end with.
    const struct {
        const char* name;
        std::function<void(const std::string& dest)> request;
        const char* kind; // of the HttpError it ends with
    } cases[] = {
        {"query", [&](const std::string&) { vxh::http::get(url, std::chrono::milliseconds(500)); }, "timeout"},
        {"size_probe",
         [&](const std::string& dest) { vxh::SegmentedDownloader(url, dest, std::chrono::milliseconds(500)); },
         "timeout"},
        {"size_probe_given_up",
         [&](const std::string& dest) {
             // The owner thread requests a stop after 300 ms, well inside the 30 s time-out, so
             // only the stop can end this request. It is expected to end as "connection", not
             // "timeout". The stop source is declared before the jthread, so the thread is joined
             // while the source still exists.
             std::stop_source stop;
             std::jthread owner([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                 stop.request_stop();
             });
             vxh::SegmentedOptions options;
             options.stop = stop.get_token();
             vxh::SegmentedDownloader(url, dest, std::chrono::seconds(30), options);
         },
         "connection"},
    };
    // The child writes the report into this folder, and the parent reads it after the child ends.
    vxh::test::TempDir dir;
    const std::filesystem::path report = dir.path() / "report";
    // The namespace and mount changes happen inside the forked child only, so the test process
    // keeps its own network and resolv.conf.
    vxh::test::ForkedChild child([&](const auto&) {
        std::ofstream out(report);
        // A failed isolation writes a single "skip" line and runs no request. The parent turns
        // that line into GTEST_SKIP.
        if (const auto why = isolate_with_a_silent_name_server(dir.path())) {
            out << "skip " << *why << "\n";
            return;
        }
        for (const auto& c : cases) {
            const auto begun = std::chrono::steady_clock::now();
            // Stays "none" when a request returns without throwing, and that fails the kind check
            // in the parent.
            std::string kind = "none";
            try {
                c.request(dir.str("VXH_Patch.7z"));
            } catch (const vxh::http::HttpError& e) {
                kind = e.is_timeout() ? "timeout" : "connection";
            }
            // Each line reads "name kind seconds", for example "query timeout 0.51". The flush
            // keeps earlier lines in the report if a later case never returns.
            out << fmt::format("{} {} {:.2f}\n", c.name, kind,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count())
                << std::flush;
        }
    });
    // The child must finish with status 0 before its report is trusted.
    ASSERT_EQ(child.wait(), 0);
    std::ifstream in(report);
    std::string first;
    // The first line is read alone so a "skip" report can be recognized before parsing.
    std::getline(in, first);
    if (first.starts_with("skip ")) {
        GTEST_SKIP() << "no network of its own: " << first.substr(5);
    }
    // The first line is put back in front of the rest, so every case line is parsed the same way.
    std::istringstream lines(first + "\n" + std::string(std::istreambuf_iterator<char>(in), {}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name;
        std::string kind;
        double seconds = 0;
        // ASSERT stops at the first missing or malformed line instead of comparing leftover
        // values.
        ASSERT_TRUE(lines >> name >> kind >> seconds);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(kind, c.kind);
        // Its own bound (three time-outs, or the stop seen within a second), not the lookup's 10 s.
        EXPECT_LT(seconds, 3.0) << "the request waited for the name's lookup";
    }
}

} // namespace
