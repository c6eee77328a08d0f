#include "platform/segmented_downloader.h"

#include "platform/http_client.h"
#include "platform/threads.h"
#include "support/forked_child.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vxh::SegmentedDownloader;
using vxh::SegmentedOptions;
using vxh::http::ErrorKind;
using vxh::http::HttpError;
using vxh::test::FileBehaviour;

// Not a multiple of five nor of any buffer size, so the last part is longer than the others.
constexpr std::size_t kSize = 2 * 1024 * 1024 + 12345;

FileBehaviour behaviour(const std::function<void(FileBehaviour&)>& change) {
    FileBehaviour b;
    change(b);
    return b;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// How many of the process's descriptors are open on path.
int descriptors_on(const std::filesystem::path& path) {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(fd.path(), ec) == path ? 1 : 0;
    }
    return n;
}

class SegmentedDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = vxh::test::random_bytes(kSize);
        srv_.serve_file("/VXH_Patch.7z", data_);
        srv_.server().Get("/moved",
                          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/VXH_Patch.7z"); });
        srv_.start();
    }

    static SegmentedOptions quick() {
        SegmentedOptions o;
        o.retry_delay = 20ms;
        return o;
    }

    std::unique_ptr<SegmentedDownloader> make(std::chrono::milliseconds timeout = 5s, SegmentedOptions o = quick(),
                                              const std::string& path = "/VXH_Patch.7z") {
        return std::make_unique<SegmentedDownloader>(srv_.url(path), dest(), timeout, o);
    }

    std::string dest() const { return tmp_.str("VXH_Patch.7z"); }

    // Compares without printing megabytes of binary on a mismatch.
    void expect_file_is_the_data() const {
        const std::string got = vxh::test::read_file(dest());
        ASSERT_EQ(got.size(), data_.size());
        const auto diff = std::mismatch(got.begin(), got.end(), data_.begin());
        EXPECT_TRUE(diff.first == got.end()) << "first differing byte at " << (diff.first - got.begin());
    }

    // Range headers of the parts' requests (the creation's probe left out).
    std::vector<std::string> part_ranges() const {
        auto all = srv_.file_range_headers();
        all.erase(all.begin());
        return all;
    }

    vxh::test::TempDir tmp_;
    vxh::test::TestServer srv_;
    std::string data_;
};

struct TransferCase {
    const char* name;
    const char* path;
    FileBehaviour at_creation;
    std::optional<FileBehaviour> at_start; // switched after creation, before start()
    int parts;                             // parts at the end
    bool length_known;
    std::optional<std::size_t> part_requests; // when the count is certain
};

TEST_F(SegmentedDownloaderTest, DownloadsTheExactFile) {
    const TransferCase cases[] = {
        {"five_ranged_parts", "/VXH_Patch.7z", {}, std::nullopt, 5, true, 5},
        {"redirected", "/moved", {}, std::nullopt, 5, true, 5},
        {"ranges_ignored", "/VXH_Patch.7z", behaviour([](auto& b) { b.ranges = false; }), std::nullopt, 1, true, 1},
        {"no_length", "/VXH_Patch.7z", behaviour([](auto& b) { b.content_length = false; }), std::nullopt, 1, false, 1},
        {"ranges_refused_after_creation",
         "/VXH_Patch.7z",
         {},
         behaviour([](auto& b) { b.ranges = false; }),
         1,
         true,
         std::nullopt},
        {"ranged_part_dropped_once",
         "/VXH_Patch.7z",
         {},
         behaviour([](auto& b) { b.drop_after = 300000; }),
         5,
         true,
         6},
        {"plain_stream_dropped_once", "/VXH_Patch.7z", behaviour([](auto& b) { b.ranges = false; }),
         behaviour([](auto& b) {
             b.ranges = false;
             b.drop_after = 300000;
         }),
         1, true, 2},
        {"unknown_length_dropped_once", "/VXH_Patch.7z", behaviour([](auto& b) { b.content_length = false; }),
         behaviour([](auto& b) {
             b.content_length = false;
             b.drop_after = 300000;
         }),
         1, false, 2},
        {"every_answer_stalls_after_200kB",
         "/VXH_Patch.7z",
         {},
         behaviour([](auto& b) { b.stall_after = 200 * 1024; }),
         5,
         true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv_.set_file_behaviour(c.at_creation);
        const auto before = srv_.file_range_headers().size();
        auto d = make(1s, quick(), c.path);
        EXPECT_EQ(d->status(), "ready");
        if (c.at_start) {
            srv_.set_file_behaviour(*c.at_start);
        }
        d->start();
        ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));

        EXPECT_EQ(d->status(), "finished");
        EXPECT_TRUE(d->is_successful());
        EXPECT_TRUE(d->errors().empty()) << d->errors().front();
        EXPECT_EQ(d->part_count(), c.parts);
        EXPECT_EQ(d->destination(), dest());
        expect_file_is_the_data();
        if (c.length_known) {
            EXPECT_EQ(d->total_size(), kSize);
            EXPECT_DOUBLE_EQ(d->progress(), 1.0);
            EXPECT_EQ(d->downloaded_text(), "2.0 MB");
            EXPECT_EQ(d->total_text(), "2.0 MB");
        } else {
            EXPECT_EQ(d->total_size(), 0u);
            EXPECT_EQ(d->progress(), 0.0);
            EXPECT_EQ(d->downloaded_text(), "0 bytes");
            EXPECT_EQ(d->total_text(), "0 bytes");
        }
        if (c.part_requests) {
            const auto ranges = srv_.file_range_headers();
            EXPECT_EQ(ranges.size() - before, 1 + *c.part_requests) << "the probe and the parts' requests";
        }
    }
}

TEST_F(SegmentedDownloaderTest, FivePartsCoverTheFileWithoutOverlap) {
    auto d = make();
    d->start();
    ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
    ASSERT_TRUE(d->is_successful());

    EXPECT_EQ(srv_.file_range_headers().front(), "bytes=0-0");
    auto ranges = part_ranges();
    std::sort(ranges.begin(), ranges.end(), [](const std::string& a, const std::string& b) {
        return std::stoull(a.substr(6)) < std::stoull(b.substr(6));
    });
    ASSERT_EQ(ranges.size(), 5u);
    std::uint64_t next = 0;
    for (const auto& r : ranges) {
        const auto dash = r.find('-');
        EXPECT_EQ(std::stoull(r.substr(6, dash - 6)), next) << r;
        next = std::stoull(r.substr(dash + 1)) + 1;
    }
    EXPECT_EQ(next, kSize);
}

TEST_F(SegmentedDownloaderTest, ADroppedPartContinuesFromWhereItStopped) {
    auto d = make();
    srv_.set_file_behaviour(behaviour([](auto& b) { b.drop_after = 300000; }));
    d->start();
    ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
    ASSERT_TRUE(d->is_successful());

    // The retry asks for the rest of its part only: 300000 bytes past one of the part starts.
    auto ranges = part_ranges();
    ASSERT_EQ(ranges.size(), 6u);
    std::set<std::uint64_t> starts;
    for (const auto& r : ranges) {
        starts.insert(std::stoull(r.substr(6)));
    }
    const bool resumed = std::any_of(starts.begin(), starts.end(),
                                     [&](std::uint64_t s) { return s >= 300000 && starts.count(s - 300000) == 1; });
    EXPECT_TRUE(resumed);
}

TEST_F(SegmentedDownloaderTest, CreationFailsLikeAStart) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(vxh::test::closed_port()) + "/VXH_Patch.7z";
    const struct {
        const char* name;
        FileBehaviour server;
        std::string url;
        std::chrono::milliseconds timeout;
        ErrorKind kind;
        std::optional<long> status;
    } cases[] = {
        {"not_found", behaviour([](auto& b) { b.status = 404; }), srv_.url("/VXH_Patch.7z"), 5s, ErrorKind::connection,
         404},
        {"server_error", behaviour([](auto& b) { b.status = 503; }), srv_.url("/VXH_Patch.7z"), 5s,
         ErrorKind::connection, 503},
        {"refused", {}, refused, 5s, ErrorKind::connection, std::nullopt},
        {"never_answers", behaviour([](auto& b) { b.never_answer = true; }), srv_.url("/VXH_Patch.7z"), 300ms,
         ErrorKind::timeout, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv_.set_file_behaviour(c.server);
        try {
            SegmentedDownloader d(c.url, dest(), c.timeout, quick());
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.status(), c.status);
        }
    }
}

// Which answers a HeaderTrickler trickles: those it trickles get a status line, then one more header
// line every 100 ms, and never end their headers: never quiet for a whole time-out, never done either.
enum class Trickled {
    every_answer,
    // The size probe ("bytes=0-0") gets a normal answer for a file of kTrickledFileSize bytes.
    part_requests,
    // The probe too; a part's first request gets its headers and 1000 bytes, then the connection
    // closes; its retry, from where that one stopped, trickles: the download has started by then.
    part_retries,
    // The probe too; every part request gets its whole slice as one chunk, then trailer lines one
    // every 100 ms that never end: all bytes are in, yet the answer never ends.
    part_trailers,
};

constexpr std::size_t kTrickledFileSize = 1024 * 1024;

class HeaderTrickler {
public:
    explicit HeaderTrickler(Trickled trickled = Trickled::every_answer) : trickled_(trickled) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("HeaderTrickler: cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HeaderTrickler() { stop(); }
    HeaderTrickler(const HeaderTrickler&) = delete;
    HeaderTrickler& operator=(const HeaderTrickler&) = delete;

    // Closes every connection, so that a client it still holds sees the answer end.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/VXH_Patch.7z"; }

private:
    static constexpr std::size_t kShortAnswer = 1000;

    static void send_text(int fd, const std::string& text) {
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    // The range a request asks for ("bytes=a-b"), or nothing.
    static std::optional<std::pair<std::size_t, std::size_t>> asked_range(const std::string& request) {
        const auto at = request.find("Range: bytes=");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const auto first = std::stoull(request.substr(at + 13));
        const auto dash = request.find('-', at + 13);
        return std::pair<std::size_t, std::size_t>(first, std::stoull(request.substr(dash + 1)));
    }

    enum class Answer { whole, trickled_headers, trickled_trailers };

    // Whole: answered, the connection closes. Else its headers or its trailers trickle.
    Answer answer(int fd, const std::string& request) {
        const auto range = asked_range(request);
        if (trickled_ == Trickled::every_answer || !range) {
            return Answer::trickled_headers;
        }
        const auto [first, last] = *range;
        if (first == 0 && last == 0) {
            send_text(fd, fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/{}\r\n"
                                      "Content-Length: 1\r\nConnection: close\r\n\r\nx",
                                      kTrickledFileSize));
            return Answer::whole;
        }
        if (trickled_ == Trickled::part_trailers) {
            send_text(fd, fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n",
                                      first, last, kTrickledFileSize, last - first + 1,
                                      std::string(last - first + 1, 'x')));
            return Answer::trickled_trailers;
        }
        if (trickled_ == Trickled::part_requests || short_answer_ends_.count(first) == 1) {
            return Answer::trickled_headers;
        }
        short_answer_ends_.insert(first + kShortAnswer);
        send_text(fd, fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n"
                                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  first, last, kTrickledFileSize, last - first + 1, std::string(kShortAnswer, 'x')));
        return Answer::whole;
    }

    void serve() {
        std::vector<int> clients;
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    char request[4096];
                    const auto n = ::recv(fd, request, sizeof request, 0);
                    const auto a = answer(fd, std::string(request, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
                    if (a == Answer::whole) {
                        ::close(fd);
                    } else {
                        if (a == Answer::trickled_headers) {
                            send_text(fd, "HTTP/1.1 206 Partial Content\r\n");
                        }
                        clients.push_back(fd); // a header line is a trailer line too
                    }
                }
            }
            for (const int fd : clients) {
                send_text(fd, "X-Padding: more to come\r\n");
            }
        }
        for (const int fd : clients) {
            ::close(fd);
        }
    }

    const Trickled trickled_;
    std::set<std::size_t> short_answer_ends_; // where the short answers stopped
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Every request of a download waits for headers that a server may trickle without end: the size
// probe, the parts' first requests (which decide the start) and their retries. Each must end as a
// time-out instead of keeping the player on "Connecting to server..." or at a fixed percentage.
// Trailer lines after the last byte are no data of the file either: the part ends complete.
TEST_F(SegmentedDownloaderTest, AnAnswerWhoseHeadersNeverEndFailsAsATimeout) {
    const struct {
        const char* name;
        Trickled trickled;
        const char* stage; // where the download ends
        const char* error; // in its error text; "no error" when it completes
    } cases[] = {
        {"size_probe", Trickled::every_answer, "creation", "timed out"},
        {"part_requests", Trickled::part_requests, "start", "timed out"},
        {"part_retries", Trickled::part_retries, "transfer", "timed out"},
        {"part_trailers", Trickled::part_trailers, "transfer", "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderTrickler server(c.trickled);
        struct End {
            std::string stage;
            std::string error;
            std::optional<ErrorKind> kind;
        };
        const auto begun = std::chrono::steady_clock::now();
        auto download = std::async(std::launch::async, [&]() -> End {
            std::string stage = "creation";
            try {
                SegmentedOptions o = quick();
                o.part_retries = 1;
                SegmentedDownloader d(server.url(), dest(), 500ms, o);
                stage = "start";
                d.start();
                stage = "transfer";
                if (!wait_for([&] { return d.is_finished(); }, 30s)) {
                    return {"never ended", "", std::nullopt};
                }
                const auto errors = d.errors();
                return {stage, errors.empty() ? "no error" : errors.front(), std::nullopt};
            } catch (const HttpError& e) {
                return {stage, e.what(), e.kind()};
            }
        });
        const bool ended = download.wait_for(10s) == std::future_status::ready;
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        server.stop(); // ends a download still waiting, so that the test can
        EXPECT_TRUE(ended) << "still waiting for the answer's end after " << waited << " s";
        const End end = download.get();
        if (ended) {
            EXPECT_EQ(end.stage, c.stage) << end.error;
            EXPECT_NE(end.error.find(c.error), std::string::npos) << end.error;
            if (end.kind) {
                EXPECT_EQ(*end.kind, ErrorKind::timeout) << end.error;
            }
        }
    }
}

// The bound on an answer's headers ends once the answer is accepted: a body that keeps coming is
// watched only for silences, however long it takes in all.
TEST_F(SegmentedDownloaderTest, ASlowBodyIsNotCutAfterItsAnswerWasAccepted) {
    srv_.set_file_behaviour(behaviour([](auto& b) { b.rate = 256 * 1024; })); // 1.6 s a part
    auto d = make(300ms);
    d->start();
    ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
    EXPECT_TRUE(d->is_successful());
    EXPECT_TRUE(d->errors().empty()) << d->errors().front();
    expect_file_is_the_data();
}

TEST_F(SegmentedDownloaderTest, AFailedStartThrowsAndLeavesItFinished) {
    const struct {
        const char* name;
        FileBehaviour server;
        ErrorKind kind;
    } cases[] = {
        {"not_found", behaviour([](auto& b) { b.status = 404; }), ErrorKind::connection},
        {"never_answers", behaviour([](auto& b) { b.never_answer = true; }), ErrorKind::timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv_.set_file_behaviour({});
        auto d = make(1s);
        srv_.set_file_behaviour(c.server);
        try {
            d->start();
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        EXPECT_EQ(d->status(), "finished");
        EXPECT_TRUE(d->is_finished());
        ASSERT_FALSE(d->errors().empty());
        EXPECT_FALSE(d->is_successful());
        EXPECT_THROW(d->start(), std::logic_error);
    }
}

TEST_F(SegmentedDownloaderTest, AMissingFolderFailsTheStart) {
    auto d = std::make_unique<SegmentedDownloader>(srv_.url("/VXH_Patch.7z"), tmp_.str("missing/VXH_Patch.7z"), 5s);
    EXPECT_THROW(d->start(), std::runtime_error);
    EXPECT_EQ(d->status(), "finished");
    EXPECT_FALSE(d->errors().empty());
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "missing"));
}

TEST_F(SegmentedDownloaderTest, AStallThatNeverEndsFailsTheDownload) {
    SegmentedOptions o = quick();
    o.part_retries = 1;
    auto d = make(700ms, o);
    srv_.set_file_behaviour(behaviour([](auto& b) { b.stall_after = 0; })); // headers, then nothing
    d->start();
    EXPECT_EQ(d->status(), "downloading");
    ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));

    EXPECT_EQ(d->status(), "finished");
    ASSERT_FALSE(d->errors().empty());
    EXPECT_NE(d->errors().front().find("timed out"), std::string::npos) << d->errors().front();
    EXPECT_FALSE(d->is_successful());
    EXPECT_EQ(descriptors_on(dest()), 0);
}

TEST_F(SegmentedDownloaderTest, AReadyDownloaderIgnoresControlsAndCannotBeJudged) {
    auto d = make();
    d->pause();
    d->resume();
    d->stop();
    EXPECT_EQ(d->status(), "ready");
    EXPECT_FALSE(d->is_finished());
    EXPECT_EQ(d->progress(), 0.0);
    EXPECT_EQ(d->speed_text(), "0 bytes/s");
    EXPECT_EQ(d->remaining_text(), "0 seconds");
    EXPECT_EQ(d->downloaded_text(), "0 bytes");
    EXPECT_EQ(d->total_text(), "2.0 MB");
    try {
        d->is_successful(); // waits its full 1.5 s
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The download task must be finished in order to see if it's successful. (current "
                               "status is ready)");
    }
}

TEST_F(SegmentedDownloaderTest, PauseStopsTheBytesAndResumeCompletes) {
    const struct {
        const char* name;
        FileBehaviour server;
    } cases[] = {
        {"ranged_parts", behaviour([](auto& b) { b.rate = 512 * 1024; })},
        {"plain_stream", behaviour([](auto& b) {
             b.ranges = false;
             b.rate = 1536 * 1024;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv_.set_file_behaviour(c.server);
        auto d = make();
        d->start();
        ASSERT_TRUE(wait_for([&] { return d->progress() > 0.2; }));
        EXPECT_NE(d->speed_text(), "0 bytes/s");

        d->pause();
        EXPECT_EQ(d->status(), "paused");
        const auto held = d->downloaded_bytes();
        const auto requests = srv_.file_range_headers().size();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(d->downloaded_bytes(), held) << "bytes arrived while paused";
        EXPECT_EQ(d->speed_text(), "0 bytes/s");
        EXPECT_EQ(d->remaining_text(), "0 seconds");
        EXPECT_FALSE(d->is_finished());

        d->stop(); // only a running transfer stops
        d->pause();
        EXPECT_EQ(d->status(), "paused");

        d->resume();
        EXPECT_EQ(d->status(), "downloading");
        ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
        EXPECT_TRUE(d->is_successful());
        EXPECT_TRUE(d->errors().empty());
        expect_file_is_the_data();
        if (d->part_count() == 5) {
            // Every unfinished part asked again for the rest of its range.
            EXPECT_GT(srv_.file_range_headers().size(), requests);
        } else {
            EXPECT_EQ(srv_.file_range_headers().size(), requests) << "the held stream went on";
        }
    }
}

// A stream that cannot continue starts again from byte 0; the restarts must end when they
// bring nothing new, or a server that always cuts at the same place is asked forever.
TEST_F(SegmentedDownloaderTest, RestartsThatGetNoFurtherFailTheDownload) {
    const FileBehaviour plain = behaviour([](auto& b) { b.ranges = false; });
    const struct {
        const char* name;
        FileBehaviour at_creation;
        FileBehaviour at_start;
        std::chrono::milliseconds timeout;
        const char* error;                        // part of the first error's text
        std::optional<std::size_t> part_requests; // when the count is certain
    } cases[] = {
        {"ranges_ignored_and_cut_every_time", plain, behaviour([](auto& b) {
             b.ranges = false;
             b.drop_every_after = 300000;
         }),
         5s, "bytes remaining to read", 4},
        {"longer_length_announced_than_sent", behaviour([](auto& b) {
             b.ranges = false;
             b.overstated_length = 1000;
         }),
         behaviour([](auto& b) {
             b.ranges = false;
             b.overstated_length = 1000;
         }),
         5s, "1000 bytes remaining to read", 4},
        {"stalls_mid_stream_every_time", plain, behaviour([](auto& b) {
             b.ranges = false;
             b.stall_after = 300000;
         }),
         300ms, "timed out", 4},
        {"ranges_refused_after_creation_and_cut_every_time",
         {},
         behaviour([](auto& b) {
             b.ranges = false;
             b.drop_every_after = 300000;
         }),
         5s,
         "bytes remaining to read",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv_.set_file_behaviour(c.at_creation);
        auto d = make(c.timeout);
        const auto before = srv_.file_range_headers().size();
        srv_.set_file_behaviour(c.at_start);
        d->start();
        if (!wait_for([&] { return d->is_finished(); })) {
            ADD_FAILURE() << "still downloading after " << srv_.file_range_headers().size() - before << " requests";
            continue;
        }
        EXPECT_EQ(d->status(), "finished");
        EXPECT_FALSE(d->is_successful());
        const auto errors = d->errors();
        EXPECT_TRUE(!errors.empty() && errors.front().find(c.error) != std::string::npos)
            << (errors.empty() ? "no error" : errors.front());
        if (c.part_requests) {
            EXPECT_EQ(srv_.file_range_headers().size() - before, *c.part_requests)
                << "one attempt that got data, then the usual three retries";
        }
    }
}

// The first answer's validator goes with every range request, so a server whose file has
// changed answers with the whole new file instead of a slice of it.
TEST_F(SegmentedDownloaderTest, RangeRequestsCarryTheFirstAnswersValidator) {
    constexpr const char* kDate = "Mon, 01 Jan 2024 10:00:00 GMT";
    const struct {
        const char* name;
        std::string etag;
        std::string last_modified;
        std::string if_range; // expected on every part request; "" for none
    } cases[] = {
        {"etag", "\"v1\"", "", "\"v1\""},
        {"etag_before_last_modified", "\"v1\"", kDate, "\"v1\""},
        {"last_modified", "", kDate, kDate},
        // A weak tag never goes in If-Range, nor does a date when the answer has a tag.
        {"weak_etag_and_last_modified_send_none", "W/\"v1\"", kDate, ""},
        {"weak_etag_alone_is_not_sent", "W/\"v1\"", "", ""},
        {"no_validator", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileBehaviour b;
        b.etag = c.etag;
        b.last_modified = c.last_modified;
        srv_.set_file_behaviour(b);
        auto d = make();
        const auto before = srv_.file_if_range_headers().size();
        b.drop_after = 300000; // one part asks again for the rest of its range
        srv_.set_file_behaviour(b);
        d->start();
        ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
        EXPECT_TRUE(d->is_successful());
        EXPECT_TRUE(d->errors().empty()) << d->errors().front();
        expect_file_is_the_data();
        const auto if_ranges = srv_.file_if_range_headers();
        ASSERT_EQ(if_ranges.size() - before, 6u);
        for (auto it = if_ranges.begin() + static_cast<std::ptrdiff_t>(before); it != if_ranges.end(); ++it) {
            EXPECT_EQ(*it, c.if_range);
        }
    }
}

// Every slice must come from the version the first answer named: with a strong tag or a date the
// server is asked to tell (If-Range), with a weak tag each answer's tag is compared with the first.
TEST_F(SegmentedDownloaderTest, AFileThatChangesBetweenPartRequestsFailsTheDownload) {
    constexpr const char* kDate = "Mon, 01 Jan 2024 10:00:00 GMT";
    const std::string changed = vxh::test::random_bytes(kSize, 2); // same size, other bytes
    const struct {
        const char* name;
        std::string etag;
        std::string last_modified;
        std::string new_etag;
        std::string new_last_modified;
        bool if_range_ignored; // the server answers 206 from the new file, with its new validator
        bool same_file;        // the bytes stay the same: only how the server writes the tag changed
    } cases[] = {
        {"etag", "\"v1\"", "", "\"v2\"", "", false, false},
        {"last_modified", "", kDate, "", "Tue, 02 Jan 2024 10:00:00 GMT", false, false},
        {"etag_if_range_ignored", "\"v1\"", "", "\"v2\"", "", true, false},
        {"last_modified_if_range_ignored", "", kDate, "", "Tue, 02 Jan 2024 10:00:00 GMT", true, false},
        {"weak_etag", "W/\"v1\"", "", "W/\"v2\"", "", false, false},
        {"weak_etag_changes_within_the_same_second", "W/\"v1\"", kDate, "W/\"v2\"", kDate, false, false},
        {"weak_etag_now_strong_for_the_same_file", "W/\"v1\"", "", "\"v1\"", "", false, true},
        {"weak_etag_kept_for_the_same_file", "W/\"v1\"", kDate, "W/\"v1\"", kDate, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileBehaviour before;
        before.etag = c.etag;
        before.last_modified = c.last_modified;
        srv_.change_file_at_request(1, data_, before); // the original file again, from the next request on
        auto d = make();
        FileBehaviour after = before;
        after.etag = c.new_etag;
        after.last_modified = c.new_last_modified;
        after.if_range_ignored = c.if_range_ignored;
        // Every part gets its first answer from the old file; one of them is cut and asks
        // again for the rest of its range once the file has changed.
        before.drop_after = 300000;
        srv_.set_file_behaviour(before);
        srv_.change_file_at_request(srv_.file_range_headers().size() + 6, c.same_file ? data_ : changed, after);
        d->start();
        ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));

        if (c.same_file) {
            EXPECT_TRUE(d->is_successful());
            EXPECT_TRUE(d->errors().empty()) << d->errors().front();
            expect_file_is_the_data();
        } else {
            EXPECT_FALSE(d->is_successful());
            EXPECT_EQ(d->errors(), std::vector<std::string>{"The file changed on the server during the download"});
        }
    }
}

// A stream that ends only when its connection closes cannot tell a server that dropped it
// during the pause from the end of the file; one with a length or chunked coding can.
TEST_F(SegmentedDownloaderTest, AStreamCutDuringAPauseEndsWithTheWholeFile) {
    const struct {
        const char* name;
        FileBehaviour server;
        int parts;
    } cases[] = {
        {"ended_by_the_close", behaviour([](auto& b) {
             b.ranges = false;
             b.content_length = false;
             b.chunked = false;
         }),
         1},
        {"chunked", behaviour([](auto& b) { b.content_length = false; }), 1},
        {"length_known", behaviour([](auto& b) { b.ranges = false; }), 1},
        {"ranged_parts", {}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv_.set_file_behaviour(c.server);
        auto d = make();
        ASSERT_EQ(d->part_count(), c.parts);
        FileBehaviour slow = c.server;
        slow.rate = 256 * 1024;
        srv_.set_file_behaviour(slow);
        d->start();
        ASSERT_TRUE(wait_for([&] { return d->downloaded_bytes() > 100 * 1024; }));
        d->pause();
        srv_.cut_file_answers();
        srv_.set_file_behaviour(c.server);
        d->resume();
        ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));

        EXPECT_TRUE(d->is_successful());
        EXPECT_TRUE(d->errors().empty()) << d->errors().front();
        expect_file_is_the_data();
    }
}

// Processor time of the whole test process, to tell an idle wait from a busy one.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(SegmentedDownloaderTest, APauseDuringARetryWaitIdlesAndResumeCompletes) {
    vxh::test::LogCapture log;
    SegmentedOptions o = quick();
    o.retry_delay = 200ms; // falls due while paused
    auto d = make(300ms, o);
    srv_.set_file_behaviour(behaviour([](auto& b) { b.stall_after = 0; })); // headers, then nothing
    d->start();
    ASSERT_TRUE(wait_for([&] {
        const auto records = log.records();
        return std::any_of(records.begin(), records.end(),
                           [](const auto& r) { return r.message.find("trying again") != std::string::npos; });
    }));
    d->pause();
    const double before = cpu_seconds();
    std::this_thread::sleep_for(700ms);
    EXPECT_LT(cpu_seconds() - before, 0.2) << "the worker spun while paused";

    srv_.set_file_behaviour({});
    d->resume();
    ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
    EXPECT_TRUE(d->is_successful());
    expect_file_is_the_data();
}

TEST_F(SegmentedDownloaderTest, StopEndsTheTransferWithoutSuccess) {
    srv_.set_file_behaviour(behaviour([](auto& b) { b.rate = 256 * 1024; }));
    auto d = make();
    d->start();
    ASSERT_TRUE(wait_for([&] { return d->downloaded_bytes() > 0; }));
    d->stop();
    EXPECT_EQ(d->status(), "downloading");
    EXPECT_FALSE(d->is_successful());
    EXPECT_TRUE(d->is_finished());
    EXPECT_EQ(descriptors_on(dest()), 0);
    const auto held = d->downloaded_bytes();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(d->downloaded_bytes(), held);
    EXPECT_LT(held, kSize);

    d->pause();
    d->resume();
    EXPECT_EQ(d->status(), "downloading");
    EXPECT_TRUE(d->errors().empty());
}

TEST_F(SegmentedDownloaderTest, CanBeDroppedInAnyState) {
    const struct {
        const char* name;
        std::function<void(SegmentedDownloader&)> bring;
    } cases[] = {
        {"ready", [](SegmentedDownloader&) {}},
        {"downloading",
         [](SegmentedDownloader& d) {
             d.start();
             wait_for([&] { return d.downloaded_bytes() > 0; });
         }},
        {"paused",
         [](SegmentedDownloader& d) {
             d.start();
             wait_for([&] { return d.downloaded_bytes() > 0; });
             d.pause();
         }},
        {"stopped",
         [](SegmentedDownloader& d) {
             d.start();
             d.stop();
         }},
        {"finished",
         [this](SegmentedDownloader& d) {
             srv_.set_file_behaviour({});
             d.start();
             wait_for([&] { return d.is_finished(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        srv_.set_file_behaviour(behaviour([](auto& b) { b.rate = 128 * 1024; }));
        auto d = make();
        c.bring(*d);
        const auto begun = std::chrono::steady_clock::now();
        d.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << "destruction waited for the transfer";
    }
}

TEST_F(SegmentedDownloaderTest, QueriesAndControlsFromTwoThreads) {
    srv_.set_file_behaviour(behaviour([](auto& b) { b.rate = 1024 * 1024; }));
    auto d = make();
    d->start();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            (void)d->status();
            (void)d->progress();
            (void)d->speed_text();
            (void)d->remaining_text();
            (void)d->downloaded_text();
            (void)d->errors();
            (void)d->is_finished();
        }
    });
    for (int i = 0; i < 5 && !d->is_finished(); ++i) {
        std::this_thread::sleep_for(30ms);
        d->pause();
        std::this_thread::sleep_for(10ms);
        d->resume();
    }
    ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
    done = true;
    reader.join();
    EXPECT_TRUE(d->is_successful());
    expect_file_is_the_data();
}

// What escapes one of the downloader's own threads goes to the thread-failure handler, and the
// download still ends: a failed worker ends it failed (a job that polls it must not wait forever);
// a failed sampler only ends the measuring, so the transfer completes and the speed reads 0. Each
// case runs in a forked child, so that a failure which ends the process fails the case alone. No
// thread of this process may run at the fork (one allocating then leaves the sanitizer's allocator
// locked in the child, which hangs), so the child serves the file itself, and the test has no
// fixture server.
TEST(SegmentedDownloaderThreadsTest, AFailureInItsOwnThreadsReachesTheHandlerAndTheDownloadStillEnds) {
    vxh::test::TempDir tmp;
    const std::string data = vxh::test::random_bytes(kSize);
    const std::string dest = tmp.str("VXH_Patch.7z");
    const struct {
        const char* name;
        bool in_sampler;
        std::string report; // what the child heard and saw
    } cases[] = {
        {"worker", false, "heard: download worker: injected\nfinished: yes\nsuccessful: no\nerrors: injected\n"},
        {"sampler", true,
         "heard: download sampler: injected\nfinished: yes\nsuccessful: yes\nerrors: \nspeed: 0 bytes/s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report_path = tmp.str(std::string(c.name) + ".report");
        vxh::test::ForkedChild child([&](const auto&) {
            vxh::test::TestServer own;
            own.serve_file("/VXH_Patch.7z", data);
            own.set_file_behaviour(behaviour([](auto& b) { b.rate = 1024 * 1024; }));
            own.start();
            std::mutex heard_mutex; // guards heard
            std::string heard;
            vxh::set_thread_failure_handler([&](std::exception_ptr error, const std::string& thread) {
                std::lock_guard lock(heard_mutex);
                heard += "heard: " + thread + ": " + vxh::failure_text(error, "not a std::exception") + "\n";
            });
            SegmentedOptions o;
            o.retry_delay = 20ms;
            (c.in_sampler ? o.on_sample : o.on_worker_round) = [](std::uint64_t downloaded) {
                if (downloaded > 0) {
                    throw std::runtime_error("injected");
                }
            };
            std::string seen;
            {
                auto d = std::make_unique<SegmentedDownloader>(own.url("/VXH_Patch.7z"), dest, 5s, o);
                d->start();
                const bool finished = wait_for([&] { return d->is_finished(); });
                const auto errors = d->errors();
                seen = fmt::format("finished: {}\nsuccessful: {}\nerrors: {}\n", finished ? "yes" : "no",
                                   finished && d->is_successful() ? "yes" : "no", fmt::join(errors, "; "));
                if (c.in_sampler) {
                    seen += "speed: " + d->speed_text() + "\n";
                }
            }
            std::lock_guard lock(heard_mutex);
            std::ofstream(report_path) << heard << seen;
        });
        const int status = child.wait();
        EXPECT_EQ(status, 0) << (status < 0 ? "the child was ended by signal " + std::to_string(-status) : "");
        if (status == 0) {
            EXPECT_EQ(vxh::test::read_file(report_path), c.report);
            if (c.in_sampler) {
                EXPECT_TRUE(vxh::test::read_file(dest) == data) << "the downloaded file differs from the served one";
            }
        }
    }
}

// A server that answers every Range request with 206 and the asked start, but whose
// answers end badly: the body runs on past the asked end to the end of the file
// (some servers ignore a range's end), or, once its bytes are sent, the answer never
// ends. Ranges it cannot serve get 416.
class OddRangeServerTest : public ::testing::Test {
protected:
    struct Oddity {
        bool runs_to_end = false;
        bool never_ends = false;
    };

    void SetUp() override {
        data_ = vxh::test::random_bytes(kSize);
        srv_.server().Get("/f", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        // The library itself refuses an empty range ("bytes=b+1-b") before any handler sees it.
        srv_.server().set_logger([this](const httplib::Request&, const httplib::Response& res) {
            if (res.status == 416) {
                ++refused_;
            }
        });
        srv_.start();
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear(); // the library would cut the body itself
        ++requests_;
        const std::string range = req.get_header_value("Range"); // "bytes=a-b"
        const auto dash = range.find('-');
        const std::size_t first = std::stoull(range.substr(6, dash - 6));
        std::size_t last = std::stoull(range.substr(dash + 1));
        if (first > last || last >= data_.size()) {
            res.status = 416;
            res.set_header("Content-Range", fmt::format("bytes */{}", data_.size()));
            return;
        }
        if (oddity_.runs_to_end) {
            last = data_.size() - 1;
        }
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, data_.size()));
        const std::size_t length = last - first + 1;
        auto send = [this, first, length](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= length) {
                srv_.wait_until_stopped();
                return false;
            }
            return sink.write(data_.data() + first + offset, std::min<std::size_t>(64 * 1024, length - offset));
        };
        if (oddity_.never_ends) {
            res.set_chunked_content_provider("application/octet-stream", send);
        } else {
            res.set_content_provider(
                length, "application/octet-stream",
                [send](std::size_t offset, std::size_t, httplib::DataSink& sink) { return send(offset, sink); });
        }
    }

    std::unique_ptr<SegmentedDownloader> make(std::chrono::milliseconds timeout = 500ms) {
        SegmentedOptions o;
        o.retry_delay = 20ms;
        return std::make_unique<SegmentedDownloader>(srv_.url("/f"), tmp_.str("f"), timeout, o);
    }

    vxh::test::TempDir tmp_;
    std::string data_;
    Oddity oddity_;                // set before the first request
    std::atomic<int> requests_{0}; // reached the handler
    std::atomic<int> refused_{0};  // answered 416
    // Last, so it is stopped first: its threads read all of the above while they answer.
    vxh::test::TestServer srv_;
};

TEST_F(OddRangeServerTest, CreationReadsOnlyTheHeadOfTheFirstByteAnswer) {
    oddity_ = {.runs_to_end = true, .never_ends = true};
    std::unique_ptr<SegmentedDownloader> d;
    ASSERT_NO_THROW(d = make()) << "the first-byte request waited for the rest of the file";
    EXPECT_EQ(d->total_size(), kSize);
    EXPECT_EQ(d->part_count(), 5);
}

TEST_F(OddRangeServerTest, APartWithAllItsBytesIsCompleteHoweverItsAnswerEnds) {
    const struct {
        const char* name;
        Oddity oddity;
        bool pause_after_last_byte; // the pause drops the parts still waiting for their answer's end
    } cases[] = {
        {"answer_runs_past_the_asked_end", {.runs_to_end = true}, false},
        {"answer_never_ends", {.never_ends = true}, false},
        {"answer_never_ends_paused_after_the_last_byte", {.never_ends = true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oddity_ = c.oddity;
        requests_ = 0;
        refused_ = 0;
        auto d = make(c.pause_after_last_byte ? 5s : 500ms);
        d->start();
        if (c.pause_after_last_byte) {
            ASSERT_TRUE(wait_for([&] { return d->downloaded_bytes() == kSize; }));
            d->pause();
            d->resume();
        }
        ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
        EXPECT_TRUE(d->is_successful());
        EXPECT_TRUE(d->errors().empty()) << d->errors().front();
        EXPECT_TRUE(vxh::test::read_file(tmp_.str("f")) == data_) << "the file differs";
        EXPECT_EQ(requests_, 1 + 5) << "a part was asked again for bytes it had";
        EXPECT_EQ(refused_, 0) << "a part asked for an empty range";
    }
}

// A size no disk can hold (past 2^63, so not even a valid file offset) fails the start
// while the space is reserved; the file made for it must not stay open.
TEST(SegmentedDownloaderSpace, AStartThatCannotReserveTheSpaceFailsAndClosesTheFile) {
    vxh::test::TempDir tmp;
    vxh::test::TestServer srv;
    srv.server().Get("/f", [](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-0/18446744073709551615");
        res.set_content("x", "application/octet-stream");
    });
    srv.start();
    SegmentedDownloader d(srv.url("/f"), tmp.str("f"), 5s);
    ASSERT_EQ(d.total_size(), 18446744073709551615ULL);
    try {
        d.start();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot reserve 18446744073709551615 bytes"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(d.status(), "finished");
    EXPECT_FALSE(d.is_successful());
    EXPECT_EQ(descriptors_on(tmp.path() / "f"), 0) << "the destination stays open";
}

TEST(SegmentedDownloaderFactory, MakesTheDefaultDownloader) {
    vxh::test::TempDir tmp;
    vxh::test::TestServer srv;
    srv.serve_file("/f", "abc");
    srv.start();
    auto d = vxh::make_segmented_downloader(srv.url("/f"), tmp.str("f"), 30);
    d->start();
    ASSERT_TRUE(wait_for([&] { return d->is_finished(); }));
    EXPECT_TRUE(d->is_successful());
    EXPECT_EQ(vxh::test::read_file(tmp.str("f")), "abc");
    EXPECT_EQ(d->total_text(), "3 B");
}

} // namespace
