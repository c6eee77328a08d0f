#include "platform/http_client.h"

#include "support/test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

namespace {

using namespace std::chrono_literals;
using vxh::http::ErrorKind;
using vxh::http::HttpError;

// `size` bytes of one letter, gzip-compressed (to about a thousandth of that).
std::string gzip_of_letters(std::size_t size) {
    httplib::detail::gzip_compressor compressor;
    std::string packed;
    const std::string block(1 << 20, 'z');
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(block.size(), size - done);
        done += n;
        compressor.compress(block.data(), n, done == size, [&](const char* data, std::size_t length) {
            packed.append(data, length);
            return true;
        });
    }
    return packed;
}

// "packed text, packed text, packed text\n", gzip-compressed.
const std::string kGzipBody("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x2b\x48\x4c\xce\x4e\x4d\x51\x28\x49\xad\x28\xd1"
                            "\x51\x28\xc0\xc1\xe1\x02\x00\xc4\x27\x39\xa0\x26\x00\x00\x00",
                            37);

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = srv_.server();
        s.Get("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        s.Get("/boom", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("oops", "text/plain");
        });
        s.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/text"); });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        s.Get("/to-file",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
        s.Get("/gz", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(kGzipBody, "application/octet-stream");
        });
        // Text types are compressed by the server itself with the best encoding the client offers.
        s.Get("/big-text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100000, 'z'), "text/plain");
        });
        s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"zeta":1,"alpha":[1,2]})", "application/json");
        });
        s.Get("/not-json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>maintenance</html>", "text/html");
        });
        s.Get("/at-cap", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(vxh::http::kMaxAnswerBytes, 'a'), "application/octet-stream");
        });
        s.Get("/over-cap", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(vxh::http::kMaxAnswerBytes + 1, 'a'), "application/octet-stream");
        });
        s.Get("/gzip-bomb", [](const httplib::Request&, httplib::Response& res) {
            // 64 KiB on the wire, 64 MiB once decoded.
            static const std::string bomb = gzip_of_letters(std::size_t{64} << 20);
            res.set_header("Content-Encoding", "gzip");
            res.set_content(bomb, "application/octet-stream");
        });
        s.Get("/late-then-stall", [this](const httplib::Request&, httplib::Response& res) {
            srv_.sleep_unless_stopped(300ms);
            res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
                sink.write("x", 1);
                srv_.wait_until_stopped();
                return false;
            });
        });
        // Headers at once, then one byte every 300 ms of a body of ?bytes= bytes: never quiet for
        // a whole time-out, so only a limit on the whole answer ends it before the body does.
        s.Get("/trickle", [this](const httplib::Request& req, httplib::Response& res) {
            const std::size_t size = std::stoul(req.get_param_value("bytes"));
            auto one_byte = [this, size](std::size_t offset, httplib::DataSink& sink) {
                if (offset > 0 && !srv_.sleep_unless_stopped(300ms)) {
                    return false;
                }
                sink.write("x", 1);
                if (offset + 1 == size) {
                    sink.done();
                }
                return true;
            };
            // Not a text type: the server would compress it, holding each byte back.
            res.set_chunked_content_provider("application/octet-stream", one_byte);
        });
        s.Get("/hang", [this](const httplib::Request&, httplib::Response&) { srv_.wait_until_stopped(); });
        s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_headers_ = req.headers;
            seen_ports_.insert(req.remote_port);
            res.set_content("ok", "text/plain");
        });
        srv_.serve_file("/file", vxh::test::random_bytes(256 * 1024));
        srv_.start();
    }

    vxh::test::TestServer srv_;
    std::mutex mutex_; // guards what /echo saw
    httplib::Headers seen_headers_;
    std::set<int> seen_ports_;
};

struct AnswerCase {
    const char* name;
    const char* path;
    long status;
    std::string body;
    const char* final_path;
};

TEST_F(HttpClientTest, AnswersAreReturnedWithTheirStatus) {
    const AnswerCase cases[] = {
        {"ok", "/text", 200, "hello", "/text"},
        {"not_found", "/missing", 404, "", "/missing"},
        {"server_error", "/boom", 500, "oops", "/boom"},
        {"redirect_followed", "/old", 200, "hello", "/text"},
        {"gzip_decoded", "/gz", 200, "packed text, packed text, packed text\n", "/gz"},
        {"server_compressed", "/big-text", 200, std::string(100000, 'z'), "/big-text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = vxh::http::get(srv_.url(c.path), 5s);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.url, srv_.url(c.final_path));
    }
}

TEST_F(HttpClientTest, RaiseForStatusThrowsForErrorStatusesOnly) {
    const struct {
        const char* name;
        const char* path;
        std::optional<long> thrown;
    } cases[] = {
        {"ok", "/text", std::nullopt},
        {"not_found", "/missing", 404},
        {"server_error", "/boom", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = vxh::http::get(srv_.url(c.path), 5s);
        if (!c.thrown) {
            EXPECT_NO_THROW(res.raise_for_status());
            continue;
        }
        try {
            res.raise_for_status();
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::status);
            EXPECT_EQ(e.status(), c.thrown);
            EXPECT_NE(std::string(e.what()).find(std::to_string(*c.thrown)), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(srv_.url(c.path)), std::string::npos) << e.what();
        }
    }
}

TEST_F(HttpClientTest, FailuresCarryTheirKind) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(vxh::test::closed_port()) + "/status";
    vxh::test::FileBehaviour stalls;
    stalls.stall_after = 1000;
    srv_.set_file_behaviour(stalls);

    const struct {
        const char* name;
        std::string url;
        std::chrono::milliseconds timeout;
        ErrorKind kind;
    } cases[] = {
        {"connection_refused", refused, 5s, ErrorKind::connection},
        {"never_answers", srv_.url("/hang"), 300ms, ErrorKind::timeout},
        {"stalls_mid_body", srv_.url("/file"), 300ms, ErrorKind::timeout},
        {"redirect_loop", srv_.url("/loop"), 5s, ErrorKind::connection},
        {"redirect_to_other_protocol", srv_.url("/to-file"), 5s, ErrorKind::connection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            vxh::http::get(c.url, c.timeout);
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_EQ(e.is_timeout(), c.kind == ErrorKind::timeout);
            EXPECT_FALSE(e.status().has_value());
            EXPECT_STRNE(e.what(), "");
        }
    }
}

// An answer larger than the cap (counted decoded) fails as a connection failure does; reading stops there.
TEST_F(HttpClientTest, AnswersLargerThanTheCapFail) {
    const struct {
        const char* name;
        const char* path;
        bool fails;
    } cases[] = {
        {"exactly_the_cap", "/at-cap", false},
        {"one_byte_over_the_cap", "/over-cap", true},
        {"small_gzip_answer_inflating_past_the_cap", "/gzip-bomb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto res = vxh::http::get(srv_.url(c.path), 5s);
            EXPECT_FALSE(c.fails) << "an answer of " << res.body.size() << " bytes was read whole";
            EXPECT_EQ(res.body.size(), vxh::http::kMaxAnswerBytes);
        } catch (const HttpError& e) {
            EXPECT_TRUE(c.fails) << e.what();
            EXPECT_EQ(e.kind(), ErrorKind::connection);
            EXPECT_NE(std::string(e.what()).find(srv_.url(c.path)), std::string::npos) << e.what();
        }
    }
}

// A slow answer ends as a time-out when its limit runs out:
// - each wait for data ends when the time-out runs out, not at the next one-second tick of
//   libcurl's progress callback (first bytes after 300 ms, then nothing: a 500 ms query used to
//   end after 1.5 s instead of 0.8 s);
// - a server that is never quiet for a whole time-out but never finishes either is cut at three
//   time-outs from the start (one byte every 300 ms used to hold a 500 ms query for the 12 s the
//   body takes), unless the caller fetches a file and lifts that limit.
TEST_F(HttpClientTest, ASlowAnswerEndsAsATimeoutWhenItsLimitRunsOut) {
    using vxh::http::WholeAnswer;
    const struct {
        const char* name;
        const char* path;
        WholeAnswer whole;
        std::optional<std::size_t> body_size; // nullopt: fails as a time-out
        // Not much earlier than the limit: libcurl counts from its own start, a millisecond or so
        // after the test's clock, so the lower bounds leave 50 ms.
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    } cases[] = {
        {"stalls_after_its_first_bytes", "/late-then-stall", WholeAnswer::limited, std::nullopt, 750ms, 1200ms},
        {"trickles_a_byte_every_300ms", "/trickle?bytes=40", WholeAnswer::limited, std::nullopt, 1450ms, 3000ms},
        {"file_trickling_past_the_whole_answer_limit", "/trickle?bytes=7", WholeAnswer::unlimited, 7, 1750ms, 4000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        try {
            const auto res = vxh::http::get(srv_.url(c.path), 500ms, vxh::http::kMaxAnswerBytes, c.whole);
            EXPECT_EQ(res.body.size(), c.body_size) << "no error";
        } catch (const HttpError& e) {
            EXPECT_FALSE(c.body_size) << e.what();
            EXPECT_EQ(e.kind(), ErrorKind::timeout) << e.what();
            EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        EXPECT_GE(took, c.at_least) << took.count() << " ms";
        EXPECT_LT(took, c.below) << took.count() << " ms";
    }
}

TEST_F(HttpClientTest, JsonKeepsMemberOrderAndRejectsOtherBodies) {
    const auto doc = vxh::http::get(srv_.url("/json"), 5s).json();
    EXPECT_EQ(doc.dump(), R"({"zeta":1,"alpha":[1,2]})");

    try {
        vxh::http::get(srv_.url("/not-json"), 5s).json();
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::json);
    }
}

TEST_F(HttpClientTest, SendsNothingOfItsOwnAndKeepsNoConnection) {
    vxh::http::get(srv_.url("/echo"), 5s);
    vxh::http::get(srv_.url("/echo"), 5s);

    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_ports_.size(), 2u) << "the second query reused the first one's connection";
    for (const char* name : {"User-Agent", "Cookie", "Authorization", "Referer"}) {
        EXPECT_EQ(seen_headers_.count(name), 0u) << name;
    }
    const auto encodings = seen_headers_.find("Accept-Encoding");
    ASSERT_NE(encodings, seen_headers_.end());
    EXPECT_NE(encodings->second.find("gzip"), std::string::npos);
}

} // namespace
