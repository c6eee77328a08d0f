// The demo API that the demo server and the application tests stand on.

#include "platform/archive_reader.h"
#include "platform/http_client.h"
#include "support/demo_api.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Serves the demo routes from a local TestServer. The archive path points into the temp folder but
// is not written until a test asks for it. SetUp fills the options before adding the routes and
// starts the server last. server_ is declared after dir_ and options_, so it is destroyed first,
// before the folder and options it uses go away.
class DemoApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        options_.archive_path = dir_.str("served.7z");
        options_.maintenance_launcher = 1;
        options_.latest_launcher = "0.3.5";
        vxh::demo::add_demo_routes(server_.server(), options_);
        server_.start();
    }
    // Goes through the launcher's own HTTP client with a 5 s time-out.
    vxh::http::Response get(const std::string& path) { return vxh::http::get(server_.url(path), 5s); }
    struct RangeAnswer {
        int status = 0;
        std::string body;
        std::string content_range;
    };
    // Uses httplib directly because a Range header must be sent and the answer's Content-Range
    // read.
    RangeAnswer get_range(const std::string& path, const std::string& range) {
        httplib::Client client("127.0.0.1", server_.port());
        auto res = client.Get(path.c_str(), {{"Range", range}});
        // With no answer, it records a failure and returns a zeroed answer, so the caller's checks
        // fail instead of reading a null result.
        if (!res) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return {res->status, res->body, res->get_header_value("Content-Range")};
    }

    vxh::test::TempDir dir_;
    vxh::demo::DemoOptions options_;
    vxh::test::TestServer server_;
};

// The launcher forms some paths with a doubled slash (a base URL ending with "/" plus "/status").
TEST_F(DemoApiTest, AnswersEveryQueryWithOneOrTwoLeadingSlashes) {
    struct Case {
        std::string path;
        json expected;
    };
    // Expected bodies for the options set in SetUp. Both update paths answer latest_launcher, and
    // an unknown platform gets 404.
    const Case cases[] = {
        {"status", json{{"status", "ok"}}},
        {"info", json{{"game_version", "1.0.0"}, {"launcher_version", "0.3.4"}, {"maintenance_launcher", 1}}},
        {"alert", json::parse(R"({"status": [[1, "info", "Welcome", "Servers are up."]]})")},
        {"get_global_game_stats", json::array({12345})},
        {"LauncherUpdate/linux/x86_64", json{{"latest_version", "0.3.5"}}},
        {"LauncherUpdate/windows/AMD64", json{{"latest_version", "0.3.5"}}},
    };
    for (const Case& c : cases) {
        // Each path is asked once with one leading slash and once with two, so twelve requests in
        // all.
        for (const std::string slashes : {"/", "//"}) {
            SCOPED_TRACE(slashes + c.path);
            const auto res = get(slashes + c.path);
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(res.json(), c.expected);
        }
    }
    EXPECT_EQ(get("/LauncherUpdate/beos/x86").status, 404);
}

TEST_F(DemoApiTest, ArchiveIsUnavailableUntilWritten) {
    // 503 while the archive file does not exist yet.
    EXPECT_EQ(get("/recuperer_fichier/VXH_Patch.7z").status, 503);
    vxh::demo::write_demo_archive(options_.archive_path, 1000);
    EXPECT_EQ(get("/recuperer_fichier/VXH_Patch.7z").status, 200);
    // Only the name VXH_Patch.7z is served, so other names get 404 even once the archive exists.
    EXPECT_EQ(get("/recuperer_fichier/other.7z").status, 404);
}

TEST_F(DemoApiTest, ArchiveHoldsTheGameWhereTheLauncherLooksForIt) {
    vxh::demo::write_demo_archive(options_.archive_path, 300'000);
    const auto res = get("//recuperer_fichier/VXH_Patch.7z");
    ASSERT_EQ(res.status, 200);
    vxh::test::write_file(dir_.path() / "got.7z", res.body);
    vxh::extract_7z_archive(dir_.str("got.7z"), dir_.str("out"));
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "out" / "VXH" / "VXH" / "Game.exe"));
    std::uintmax_t filler = 0;
    // The files under Data together hold exactly the requested filler size.
    for (const auto& entry : fs::directory_iterator(dir_.path() / "out" / "VXH" / "VXH" / "Data")) {
        filler += entry.file_size();
    }
    EXPECT_EQ(filler, 300'000u);
    EXPECT_GT(res.body.size(), 300'000u); // the filler does not compress
}

TEST_F(DemoApiTest, ArchiveRanges) {
    vxh::demo::write_demo_archive(options_.archive_path, 10'000);
    const std::string whole = vxh::test::read_file(options_.archive_path);
    const std::string size = std::to_string(whole.size());
    struct Case {
        const char* name;
        std::string range;
        int status;
        std::string body;
        std::string content_range;
    };
    const Case cases[] = {
        {"middle", "bytes=100-199", 206, whole.substr(100, 100), "bytes 100-199/" + size},
        {"open_end", "bytes=" + std::to_string(whole.size() - 10) + "-", 206, whole.substr(whole.size() - 10),
         "bytes " + std::to_string(whole.size() - 10) + "-" + std::to_string(whole.size() - 1) + "/" + size},
        {"suffix", "bytes=-5", 206, whole.substr(whole.size() - 5),
         "bytes " + std::to_string(whole.size() - 5) + "-" + std::to_string(whole.size() - 1) + "/" + size},
        {"past_the_end", "bytes=" + size + "-", 416, "", "bytes */" + size},
        {"reversed", "bytes=20-10", 416, "", ""}, // refused by the library before our handler runs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = get_range("/recuperer_fichier/VXH_Patch.7z", c.range);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.content_range, c.content_range);
    }
}

TEST(DemoApiThrottleTest, RateLimitsEachResponse) {
    vxh::test::TempDir dir;
    vxh::demo::DemoOptions options;
    options.archive_path = dir.str("served.7z");
    vxh::test::write_file(options.archive_path, std::string(60 * 1024, 'x'));
    // Only a lower bound is checked. 200 ms sits below the expected 0.3 s, so scheduling slack
    // cannot fail the test, while an unthrottled local answer would.
    options.rate_kbps = 200; // 60 KiB take about 0.3 s
    vxh::test::TestServer server;
    vxh::demo::add_demo_routes(server.server(), options);
    server.start();
    const auto started = std::chrono::steady_clock::now();
    const auto res = vxh::http::get(server.url("/recuperer_fichier/VXH_Patch.7z"), 5s);
    EXPECT_EQ(res.body.size(), 60u * 1024);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

} // namespace
