// The start-up window against a local API on 127.0.0.1: the busy window, the wait before the
// decision, the normal start with its data-file set-up and status reconciliation, the hand-over
// to the update helper and the two error screens.

#include "Class/game_install.h"
#include "app/app.h"
#include "app/placement.h"
#include "app/splash_screen.h"
#include "app/ui_thread.h"
#include "platform/api_settings.h"
#include "platform/file_lock.h"
#include "platform/gui/message_box.h"
#include "support/child_process.h"
#include "support/demo_api.h"
#include "support/log_capture.h"
#include "support/normal_user.h"
#include "support/program_pictures.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/silent_bus.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using Level = spdlog::level::level_enum;
using namespace std::chrono_literals;
using vxh::app::SplashScreen;
using vxh::test::ScopedEnv;
using vxh::test::TempDir;

// The function-local static runs its lambda on the first call only, so every fixture can call this
// without creating the Qt application or installing the UI thread a second time in the same
// process.
void ensure_application() {
    static const bool ready = [] {
        vxh::test::qt_app();
        vxh::app::ui::install();
        // A child run as a normal user may not write beside the program; its parent did.
        if (!vxh::test::is_normal_user_child()) {
            vxh::test::install_pictures_beside_program();
        }
        // The value only gives the static something to hold; the work is the lambda's side
        // effects.
        return true;
    }();
    (void)ready;
}

// Runs the event loop until pred holds; false after the timeout.
template <class Pred> bool wait_until(Pred pred, std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once, before the first check, so slow predicates do not stretch the
    // total wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        // The clock is read only after pred has failed, so a condition that holds at the deadline
        // still returns true.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // QTest::qWait processes events while it waits. Timers of the splash window and queued UI
        // work keep running, which a plain sleep would block.
        QTest::qWait(10);
    }
    return true;
}

// Matches level and whole message exactly through LogRecord equality; a message that only contains
// the text does not count.
bool logged(const vxh::test::LogCapture& log, Level level, const std::string& message) {
    // The records are copied once, so records added meanwhile on other threads do not disturb the
    // search.
    const auto records = log.records();
    return std::find(records.begin(), records.end(), vxh::test::LogRecord{level, message}) != records.end();
}

// True only when a placement was recorded for w, the centre anchor is used and both fractions
// compare equal with ==. The expected fractions must therefore match the stored values exactly,
// for example 0.5 and 0.9 for the progress bar.
bool placed_at(QWidget* w, double relx, double rely) {
    vxh::app::PlaceInfo info;
    return vxh::app::placement_of(w, &info) && info.relx == relx && info.rely == rely &&
           info.anchor == vxh::app::Anchor::center;
}

// A home folder of its own, so that the data file and the install root land in a temporary folder.
struct Sandbox {
    // Members are built in declaration order, so the folder exists before home_env reads its path.
    // They are destroyed in reverse, so HOME is restored before the folder is removed.
    TempDir home;
    ScopedEnv home_env{"HOME", home.str()};
    // Both Windows program-folder variables are given no value while the sandbox lives, so their
    // values on the host cannot reach the install root.
    ScopedEnv program_files{"ProgramFiles", std::nullopt};
    ScopedEnv program_w6432{"ProgramW6432", std::nullopt};

    // Everything the launcher keeps lands under the sandbox home:
    // <home>/.LauncherVexhollow/Local/data.json.
    std::filesystem::path data_file() const { return home.path() / ".LauncherVexhollow" / "Local" / "data.json"; }
    // at() throws when the file has no "launch-data" member, which fails the calling test instead
    // of comparing against a null.
    json launch_data() const { return json::parse(vxh::test::read_file(data_file())).at("launch-data"); }
    void store(const json& launch_data) const {
        // Writes a whole file holding only "launch-data", indented by two spaces. Any earlier
        // content is replaced.
        vxh::test::write_file(data_file(), json{{"launch-data", launch_data}}.dump(2));
    }
};

// The flag is passed through unchanged, so tests can send an integer, a bool or a text as
// maintenance_launcher and see how each is read.
json info_with(const json& flag, const json& game_version = "1.0.0") {
    return json{{"game_version", game_version}, {"launcher_version", "0.3.4"}, {"maintenance_launcher", flag}};
}

// The API as a test scripts it, served on 127.0.0.1 and named by VXH_API_URL while it lives.
// Every request path is recorded (without its leading slashes) before it is answered.
struct ScriptSpec {
    // The code the status route answers with; its body is always an empty JSON object, so only the
    // code carries meaning.
    int status_code = 200;
    // Answer of the n-th info request (the last one repeats); nullopt answers 500.
    std::vector<std::optional<json>> info = {info_with(0)};
    std::optional<json> update = json{{"latest_version", "0.3.4"}}; // nullopt answers 500
    // The maintenance screen shows the third element of the first row ("Servers down for
    // upgrade"); the row with 4 is there to show that only the first row is used.
    json alert = json{{"status", json::array({json::array({3, "warning", "Servers down for upgrade", "Soon."}),
                                              json::array({4, "info", "Later row", "Not shown."})})}};
};

class ScriptedApi {
public:
    // Every route is registered before start(), so no request can reach the server before its
    // answers exist.
    explicit ScriptedApi(ScriptSpec spec = {}) : spec_(std::move(spec)) {
        auto& s = server_.server();
        record_requests(s);
        // The pattern accepts both "/status" and "//status", so a base URL ending in "/" joined
        // with a path that starts with "/" still matches.
        s.Get(R"(/{1,2}status)", [this](const httplib::Request&, httplib::Response& res) {
            res.status = spec_.status_code;
            res.set_content("{}", "application/json");
        });
        s.Get(R"(/{1,2}info)", [this](const httplib::Request&, httplib::Response& res) {
            std::optional<json> answer;
            {
                std::lock_guard lock(mutex_);
                // The post-increment runs under the lock because the server answers on several
                // threads. Without it, two info requests could read the same count and get the
                // same answer.
                answer = spec_.info[std::min(info_calls_++, spec_.info.size() - 1)];
            }
            // Both branches of the conditional are void. A nullopt answer leaves the body empty
            // and sets status 500, which the launcher sees as a failed request.
            answer ? res.set_content(answer->dump(), "application/json") : void(res.status = 500);
        });
        s.Get(R"(/{1,2}alert)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(spec_.alert.dump(), "application/json");
        });
        // Answers a fixed one-element array whatever is asked, so the main window finds stats
        // without any scripting.
        s.Get(R"(/{1,2}get_global_game_stats)",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("[42]", "application/json"); });
        // Any path after "LauncherUpdate/" matches;
        // NormalStartSetsUpTheDataFileAndOpensTheMainWindow checks that the launcher asks under
        // "LauncherUpdate/linux/".
        s.Get(R"(/{1,2}LauncherUpdate/.*)", [this](const httplib::Request&, httplib::Response& res) {
            spec_.update ? res.set_content(spec_.update->dump(), "application/json") : void(res.status = 500);
        });
        start();
    }

    // The demo server's routes instead of a script.
    explicit ScriptedApi(const vxh::demo::DemoOptions& demo) {
        record_requests(server_.server());
        vxh::demo::add_demo_routes(server_.server(), demo);
        start();
    }

    // Returns a copy taken under the lock, so the caller can compare it while server threads keep
    // appending.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void record_requests(httplib::Server& s) {
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            // Strips every leading slash: "//info" gives "info". For "/" find_first_not_of returns
            // npos, and the min with size() turns it into substr(size()), which is "".
            const std::string path = req.path.substr(std::min(req.path.size(), req.path.find_first_not_of('/')));
            if (path != ".test-server-ready") { // the server's own start-up probe
                std::lock_guard lock(mutex_);
                requests_.push_back(path);
            }
            // Unhandled lets routing go on to the route handlers. Recording must not answer the
            // request itself.
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    void start() {
        server_.start();
        // VXH_API_URL is set only once the server is started and its URL is known. url_env_ is
        // declared after server_, so the variable is restored before the server stops.
        url_env_.emplace("VXH_API_URL", server_.url("/"));
    }

    ScriptSpec spec_;
    vxh::test::TestServer server_;
    std::optional<ScopedEnv> url_env_;
    mutable std::mutex mutex_; // guards requests_ and info_calls_: the server answers on its own threads
    std::vector<std::string> requests_;
    // Counts info requests across the whole life of the object; it picks the answer in spec_.info
    // and is guarded by mutex_.
    std::size_t info_calls_ = 0;
};

class SplashScreenTest : public ::testing::Test {
protected:
    // The Qt application must exist before any widget is built, and every test here builds a
    // SplashScreen.
    SplashScreenTest() { ensure_application(); }

    // The waits shortened and the decision left to the test (it calls open_main_app itself).
    SplashScreen::Hooks hooks() {
        // Starts from the real hooks, so only the four hooks overridden below differ from the
        // program's behaviour.
        SplashScreen::Hooks h = SplashScreen::default_hooks();
        // Zero wait lets the constructor return at once instead of blocking.
        h.startup_wait = 0ms;
        // A day-long delay keeps the window's own decision timer from firing during a test. Tests
        // then call open_main_app themselves, at a moment they choose.
        h.decision_delay = 24h;
        h.start_helper = [this](const std::string& program, const std::vector<std::string>& args) {
            // The start is recorded before any throw, so a failed start still counts once;
            // LauncherUpdateDecision expects one entry when helper_fails is set.
            helper_starts_.push_back({program, args});
            if (helper_error_) {
                // LauncherUpdateDecision expects the resulting log record to read this text
                // followed by the error code's message.
                throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                        "cannot start " + program);
            }
        };
        // Records the status instead of ending the test binary, which is why the window is still
        // visible after a hand-over.
        h.exit_process = [this](int status) { exits_.push_back(status); };
        // Records each URL instead of opening a browser; ErrorScreenButtonsOpenTheSiteAndClose
        // counts them.
        h.open_url = [this](const std::string& url) { opened_urls_.push_back(url); };
        return h;
    }

    struct HelperStart {
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<HelperStart> helper_starts_;
    bool helper_error_ = false;
    std::vector<int> exits_;
    std::vector<std::string> opened_urls_;
};

TEST_F(SplashScreenTest, BuildsTheBusyWindowWithoutAskingTheApi) {
    Sandbox sandbox;
    ScriptedApi api;
    // Only building the window is checked here. The decision is held back by the long delay, so no
    // request may reach the API.
    SplashScreen splash(hooks());

    EXPECT_EQ(splash.minimumSize(), QSize(500, 300));
    EXPECT_EQ(splash.maximumSize(), QSize(500, 300));
    EXPECT_EQ(splash.windowTitle(), "Loading...");
    EXPECT_FALSE(splash.windowIcon().isNull());
    EXPECT_EQ(splash.cursor().shape(), Qt::WaitCursor);
    EXPECT_TRUE(splash.isVisible());

    // ASSERT rather than EXPECT, because the lines below dereference the label.
    ASSERT_NE(splash.textsplash, nullptr);
    EXPECT_EQ(splash.textsplash->text(), "Checking the launcher version...");
    EXPECT_EQ(splash.textsplash->font().pixelSize(), 25);
    EXPECT_TRUE(placed_at(splash.textsplash, 0.5, 0.5));
    ASSERT_NE(splash.progressbar, nullptr);
    EXPECT_EQ(splash.progressbar->minimum(), 0); // a 0..0 range is Qt's running, indeterminate bar
    EXPECT_EQ(splash.progressbar->maximum(), 0);
    EXPECT_EQ(splash.progressbar->orientation(), Qt::Horizontal);
    EXPECT_TRUE(placed_at(splash.progressbar, 0.5, 0.9));
    // The error-screen widgets stay null until an error screen is shown; ErrorScreens checks them
    // once it is.
    EXPECT_EQ(splash.newsplash, nullptr);
    EXPECT_EQ(splash.website, nullptr);
    EXPECT_EQ(splash.Close, nullptr);

    // rfind(prefix, 0) == 0 is a starts-with test: the install root must lie inside the sandbox
    // home.
    EXPECT_EQ(splash.main_drive_path.rfind(sandbox.home.str(), 0), 0u) << splash.main_drive_path;
    // A non-empty list here would mean the constructor asked the API before the decision.
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(SplashScreenTest, BlocksForTheStartupWaitThenDecidesOnceAfterTheDelay) {
    // The program's real hooks are checked against their values before they are shortened for this
    // test.
    const SplashScreen::Hooks real = SplashScreen::default_hooks();
    EXPECT_EQ(real.startup_wait, 1000ms);
    EXPECT_EQ(real.decision_delay, 1000ms);

    Sandbox sandbox;
    // Flag 1 makes the decision end on the maintenance screen, whose title gives a plain condition
    // to wait for.
    ScriptedApi api({.info = {info_with(1)}});
    SplashScreen::Hooks h = hooks();
    h.startup_wait = 150ms;
    h.decision_delay = 200ms;

    const auto before = std::chrono::steady_clock::now();
    SplashScreen splash(h);
    const auto built = std::chrono::steady_clock::now();
    // The constructor blocks for startup_wait before it returns, so at least 150 ms pass while it
    // is built.
    EXPECT_GE(built - before, 150ms);

    // 50 ms is well short of the 200 ms delay, so no request may have been made yet.
    QTest::qWait(50);
    EXPECT_TRUE(api.requests().empty()) << "decided before the delay";
    EXPECT_EQ(splash.windowTitle(), "Loading...");

    ASSERT_TRUE(wait_until([&] { return splash.windowTitle() == "Error !"; }));
    // Measured from the end of construction, when the delay starts.
    EXPECT_GE(std::chrono::steady_clock::now() - built, 200ms);
    // Waiting 300 ms more than covers another delay. A second decision would add a second set of
    // requests to the list below.
    QTest::qWait(300);
    // status, info, info and alert is the full set one maintenance decision makes; any repeat
    // shows up as extra entries.
    EXPECT_EQ(api.requests(), (std::vector<std::string>{"status", "info", "info", "alert"}))
        << "decided more than once";
}

TEST_F(SplashScreenTest, NormalStartSetsUpTheDataFileAndOpensTheMainWindow) {
    Sandbox sandbox;
    vxh::demo::DemoOptions demo;
    demo.game_version = "2.1.0";
    demo.launcher_version = "0.3.5";
    ScriptedApi api(demo);
    vxh::test::LogCapture log;

    SplashScreen splash(hooks());
    // Capture starts after construction, so only what open_main_app prints is seen, and "Connected
    // to network" must be its first line.
    vxh::test::CoutCapture out;
    splash.open_main_app();

    const auto seen = api.requests();
    // ASSERT first, because the checks below index up to seen[7].
    ASSERT_GE(seen.size(), 8u);
    EXPECT_EQ(seen[0], "status");
    EXPECT_EQ(seen[1], "info");
    // Only the prefix is fixed; whatever follows "LauncherUpdate/linux/" is left open.
    EXPECT_EQ(seen[2].rfind("LauncherUpdate/linux/", 0), 0u) << seen[2];
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.begin() + 8), std::vector<std::string>(5, "info"))
        << "two set-up values and three version checks";

    const auto lines = out.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Connected to network");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Game Version Check False"), lines.end())
        << ::testing::PrintToString(lines);
    // The demo API announces no newer launcher here, so the update check ends in its info record
    // and the normal start follows.
    EXPECT_TRUE(logged(log, Level::info, "You're already using the latest version."));

    // The splash window is hidden once the main window is open, and neither the helper nor the
    // exit hook is used.
    EXPECT_FALSE(splash.isVisible());
    ASSERT_NE(splash.main_window(), nullptr);
    EXPECT_TRUE(splash.main_window()->isVisible());
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(helper_starts_.empty());

    // A first start: no installed version is known, so the game counts as not installed.
    EXPECT_EQ(sandbox.launch_data(), (json{{"path", splash.main_drive_path},
                                           {"game_version_now", "2.1.0"},
                                           {"your_game_version", nullptr},
                                           {"launcher_version_now", "0.3.5"},
                                           {"launcher_version", "0.3.4"},
                                           {"game_status", 0}}));
}

// One row per answer of the update query. The row sets whether the launcher hands over to the
// helper and which log record the check leaves.
struct UpdateCase {
    const char* name;
    std::optional<json> answer; // nullopt: the query fails
    bool helper_fails;
    bool hands_over;
    // Level::err also means exactly one error record in the whole log; Level::info means none at
    // all.
    Level log_level;         // the record the update check leaves
    std::string log_message; // empty: any text (the version parser's own words)
};

TEST_F(SplashScreenTest, LauncherUpdateDecision) {
    const std::string latest = "You're already using the latest version.";
    // The pre-release rows show that 0.3.4-beta ranks below 0.3.4 while 0.3.5-rc1 ranks above it.
    // Only the second one hands over.
    const UpdateCase cases[] = {
        {"same version", json{{"latest_version", "0.3.4"}}, false, false, Level::info, latest},
        {"older server version", json{{"latest_version", "0.3.3"}}, false, false, Level::info, latest},
        {"pre-release of our version is older", json{{"latest_version", "0.3.4-beta"}}, false, false, Level::info,
         latest},
        {"newer version", json{{"latest_version", "0.3.5"}}, false, true, Level::info,
         "New version 0.3.5 available! Downloading..."},
        {"pre-release of a newer version", json{{"latest_version", "0.3.5-rc1"}}, false, true, Level::info,
         "New version 0.3.5-rc1 available! Downloading..."},
        {"not a full semantic version", json{{"latest_version", "1.0"}}, false, false, Level::err, ""},
        {"query fails", std::nullopt, false, false, Level::err, "Error fetching update information."},
        {"answer without latest_version", json::object(), false, false, Level::err, ""},
        {"helper cannot be started", json{{"latest_version", "0.3.5"}}, true, false, Level::err,
         "cannot start LauncherUpdateHelper.exe: No such file or directory"},
    };
    // The fixture lives across all cases, so its recorded vectors and helper_error_ are reset for
    // each row; sandbox, API and log are fresh per iteration.
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        // Only the update answer varies; the default info answer carries flag 0, so the start goes
        // on past the maintenance check.
        ScriptedApi api({.update = c.answer});
        vxh::test::LogCapture log;
        helper_starts_.clear();
        exits_.clear();
        helper_error_ = c.helper_fails;

        SplashScreen splash(hooks());
        splash.open_main_app();

        const auto records = log.records();
        // An empty message skips the exact-text check, since the version parser's wording is not
        // pinned down.
        if (!c.log_message.empty()) {
            EXPECT_TRUE(logged(log, c.log_level, c.log_message)) << ::testing::PrintToString(records);
        }
        // Counting all error records catches a check that reports the same failure twice, or logs
        // an error on success.
        const auto errors = std::count_if(records.begin(), records.end(),
                                          [](const vxh::test::LogRecord& r) { return r.level == Level::err; });
        EXPECT_EQ(errors, c.log_level == Level::err ? 1 : 0) << ::testing::PrintToString(records);

        if (c.hands_over) {
            // The helper gets exactly one argument, the launcher's own version 0.3.4, and the
            // process is asked to end with status 0.
            ASSERT_EQ(helper_starts_.size(), 1u);
            EXPECT_EQ(helper_starts_[0].program, "LauncherUpdateHelper.exe");
            EXPECT_EQ(helper_starts_[0].args, std::vector<std::string>{"0.3.4"});
            EXPECT_EQ(exits_, std::vector<int>{0});
            EXPECT_TRUE(logged(log, Level::info, "Opening Update Helper..."));
            EXPECT_EQ(splash.windowTitle(), "Update available !");
            EXPECT_EQ(splash.textsplash->text(), "Updating...");
            EXPECT_TRUE(splash.isVisible()) << "the window is not closed before the process ends";
            // A hand-over happens before the data file is set up, and the API sees only the first
            // three requests.
            EXPECT_FALSE(std::filesystem::exists(sandbox.data_file()));
            EXPECT_EQ(splash.main_window(), nullptr);
            EXPECT_EQ(api.requests().size(), 3u) << "status, flag and update query only";
        } else {
            EXPECT_TRUE(exits_.empty());
            // A helper that cannot be started is recorded once, then the start goes on as if no
            // update were there: data file set up and main window open.
            EXPECT_EQ(helper_starts_.size(), c.helper_fails ? 1u : 0u);
            EXPECT_TRUE(std::filesystem::exists(sandbox.data_file()));
            EXPECT_NE(splash.main_window(), nullptr);
            EXPECT_FALSE(splash.isVisible());
        }
    }
}

struct ScreenCase {
    const char* name;
    int status_code;
    std::optional<json> info; // nullopt: the request fails
    // True for the maintenance screen, false for the network-problem screen.
    bool maintenance;
    // The exact requests in order, which shows how far each decision goes before it stops.
    std::vector<std::string> requests;
};

TEST_F(SplashScreenTest, ErrorScreens) {
    const ScreenCase cases[] = {
        {"flag 1", 200, info_with(1), true, {"status", "info", "info", "alert"}},
        {"flag true counts as 1", 200, info_with(true), true, {"status", "info", "info", "alert"}},
        {"network down, flag 1", 503, info_with(1), true, {"status", "info", "alert"}},
        {"network down, flag 0", 503, info_with(0), false, {"status", "info"}},
        {"network down, info fails", 503, std::nullopt, false, {"status", "info"}},
        {"flag 2", 200, info_with(2), false, {"status", "info", "info"}},
        {"flag given as text", 200, info_with("0"), false, {"status", "info", "info"}},
        {"no flag in the answer", 200, json{{"game_version", "1.0.0"}}, false, {"status", "info", "info"}},
    };
    for (const ScreenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        // A single info answer, so every info request gets the same one.
        ScriptedApi api({.status_code = c.status_code, .info = {c.info}});

        SplashScreen splash(hooks());
        splash.open_main_app();

        EXPECT_EQ(api.requests(), c.requests);
        EXPECT_EQ(splash.windowTitle(), "Error !");
        EXPECT_EQ(splash.cursor().shape(), Qt::ArrowCursor);
        // The progress bar is removed, not only hidden.
        EXPECT_EQ(splash.progressbar, nullptr);
        EXPECT_EQ(splash.textsplash->font().pixelSize(), 20);
        EXPECT_TRUE(placed_at(splash.textsplash, 0.5, 0.5));
        if (c.maintenance) {
            EXPECT_EQ(splash.textsplash->text(),
                      "The launcher is in maintenance ! \n Check VXH servers status or the VXH News ! ");
            ASSERT_NE(splash.newsplash, nullptr);
            EXPECT_EQ(splash.newsplash->text(), "Servers down for upgrade");
            // Style sheets take effect when a widget is polished; reading the palette before that
            // could give the default colour.
            splash.newsplash->ensurePolished();
            EXPECT_EQ(splash.newsplash->palette().color(QPalette::WindowText), QColor(Qt::red));
            EXPECT_EQ(splash.newsplash->font().pixelSize(), 15);
            EXPECT_TRUE(placed_at(splash.newsplash, 0.5, 0.65));
        } else {
            EXPECT_EQ(splash.textsplash->text(),
                      "Network problem detected ! \n Check your network or \n check VXH servers status ! ");
            EXPECT_EQ(splash.newsplash, nullptr);
        }
        // Both buttons must exist before their texts are read below.
        ASSERT_NE(splash.website, nullptr);
        ASSERT_NE(splash.Close, nullptr);
        EXPECT_EQ(splash.website->text(), "Check Servers status");
        EXPECT_EQ(splash.Close->text(), "Close");
        EXPECT_TRUE(splash.website->isEnabled());
        EXPECT_TRUE(splash.Close->isEnabled());
        EXPECT_EQ(splash.website->font().pixelSize(), 12);
        EXPECT_EQ(splash.Close->font().pixelSize(), 12);
        EXPECT_TRUE(placed_at(splash.website, 0.5, 0.8));
        EXPECT_TRUE(placed_at(splash.Close, 0.5, 0.92));
        EXPECT_TRUE(splash.isVisible());
        EXPECT_EQ(splash.main_window(), nullptr);
        // No error screen sets up the data file.
        EXPECT_FALSE(std::filesystem::exists(sandbox.data_file()));
    }
}

TEST_F(SplashScreenTest, ErrorScreenButtonsOpenTheSiteAndClose) {
    Sandbox sandbox;
    ScriptedApi api({.info = {info_with(1)}});
    SplashScreen splash(hooks());
    splash.open_main_app();
    ASSERT_NE(splash.website, nullptr);

    // Two clicks must open the site twice: the button neither disables itself nor opens the site
    // only once.
    QTest::mouseClick(splash.website, Qt::LeftButton);
    QTest::mouseClick(splash.website, Qt::LeftButton);
    EXPECT_EQ(opened_urls_, (std::vector<std::string>(2, vxh::WEBSITE_URL)));
    EXPECT_TRUE(splash.isVisible()) << "the site button leaves the screen as it is";

    // Close hides the window; whether the process ends is left to the exit hook, which this test
    // does not check.
    QTest::mouseClick(splash.Close, Qt::LeftButton);
    EXPECT_FALSE(splash.isVisible());
}

struct FailureCase {
    const char* name;
    ScriptSpec spec;
    const char* failure; // names the failure in the log record
};

// A failure anywhere in the decision (an answer of an unexpected kind) leaves neither a window
// stuck at "Checking the launcher version..." nor no window at all: the network-problem screen
// offers its buttons and the log says what failed.
TEST_F(SplashScreenTest, AFailureInTheDecisionShowsTheNetworkProblemScreen) {
    // Flag 1 leads to the alert, but an empty row list leaves nothing to read as the first row.
    ScriptSpec no_rows{.info = {info_with(1)}};
    no_rows.alert = json{{"status", json::array()}};
    // Each failure text is matched as a fragment of an error record.
    const FailureCase cases[] = {
        {"info answer null", {.info = {json(nullptr)}}, "is not iterable"},
        {"info answer an array holding the key's name",
         {.info = {json::array({"maintenance_launcher"})}},
         "array indices must be integers"},
        {"maintenance with an alert without rows", no_rows, "out_of_range"},
        {"info answer null after the start was decided (window already closed)",
         {.info = {info_with(0), json(nullptr)}},
         "is not iterable"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        ScriptedApi api(c.spec);
        vxh::test::LogCapture log;
        SplashScreen::Hooks h = hooks();
        // Zero delay lets the window's own timer run the decision, so failures are seen as they
        // leave that path, not as exceptions out of open_main_app.
        h.decision_delay = 0ms;
        SplashScreen splash(h);

        // Close appears last on the error screen. If it never does, the message shows the text the
        // window was left with.
        ASSERT_TRUE(wait_until([&] { return splash.Close != nullptr; })) << splash.textsplash->text().toStdString();
        EXPECT_TRUE(splash.isVisible());
        EXPECT_EQ(splash.windowTitle(), "Error !");
        EXPECT_EQ(splash.cursor().shape(), Qt::ArrowCursor);
        EXPECT_EQ(splash.textsplash->text(),
                  "Network problem detected ! \n Check your network or \n check VXH servers status ! ");
        EXPECT_EQ(splash.progressbar, nullptr);
        // Even the maintenance case with empty alert rows ends without the news label: the
        // network-problem screen replaces it.
        EXPECT_EQ(splash.newsplash, nullptr);
        ASSERT_NE(splash.website, nullptr);
        EXPECT_TRUE(placed_at(splash.website, 0.5, 0.8));
        EXPECT_TRUE(placed_at(splash.Close, 0.5, 0.92));
        EXPECT_EQ(splash.main_window(), nullptr);

        const auto records = log.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const vxh::test::LogRecord& r) {
            return r.level == Level::err && r.message.find(c.failure) != std::string::npos;
        })) << ::testing::PrintToString(records);

        // The buttons of this screen must work as on any error screen.
        QTest::mouseClick(splash.Close, Qt::LeftButton);
        EXPECT_FALSE(splash.isVisible());
    }
}

struct ReconcileCase {
    const char* name;
    std::optional<json> stored;            // "launch-data" before the start; nullopt: first start
    std::vector<std::optional<json>> info; // answers per info request (flag, 2 set-up values, 3 checks)
    json expected;                         // "launch-data" after; "path" "" stands for the install root
};

// The status numbers follow the case names: 0 not installed, 1 update available, 3 installed, 4
// reset required.
TEST_F(SplashScreenTest, ReconcilesTheStoredGameStatus) {
    // A stored record whose two "_now" values differ from what the server will answer, so their
    // refresh can be seen.
    auto stored = [](int status, const json& your_version) {
        return json{{"path", "/games"},
                    {"game_version_now", "0.9.0"},
                    {"your_game_version", your_version},
                    {"launcher_version_now", "0.3.3"},
                    {"launcher_version", "0.3.3"},
                    {"game_status", status}};
    };
    // setup_data refreshes the two "_now" values only; the rest is the reconciliation's doing.
    auto after = [](int status, const json& your_version) {
        return json{{"path", "/games"},
                    {"game_version_now", "1.1.0"},
                    {"your_game_version", your_version},
                    {"launcher_version_now", "0.3.4"},
                    {"launcher_version", "0.3.3"},
                    {"game_status", status}};
    };
    // Flag 0 with game version 1.1.0. As the only answer it serves the flag, both set-up values
    // and all three checks.
    const json v110 = info_with(0, "1.1.0");
    const json not_an_object = 5; // makes every version check answer an "ERROR: " text
    const ReconcileCase cases[] = {
        {"installed, server version differs: update available", stored(3, "1.0.0"), {v110}, after(1, "1.0.0")},
        {"update available, versions match again: installed", stored(1, "1.1.0"), {v110}, after(3, "1.1.0")},
        {"not installed, versions match: installed", stored(0, "1.1.0"), {v110}, after(3, "1.1.0")},
        {"reset required, versions match: installed", stored(4, "1.1.0"), {v110}, after(3, "1.1.0")},
        {"update available, versions differ: unchanged", stored(1, "1.0.0"), {v110}, after(1, "1.0.0")},
        {"installed, check fails: unchanged", stored(3, "1.0.0"), {v110, v110, v110, not_an_object}, after(3, "1.0.0")},
        {"update available, check fails: unchanged",
         stored(1, "1.1.0"),
         {v110, v110, v110, not_an_object},
         after(1, "1.1.0")},
        // No version from the server compares with nothing: a game that was never installed must
        // not read as installed because both sides are empty.
        {"first start with every value request failing: not installed",
         std::nullopt,
         {v110, std::nullopt},
         json{{"path", ""},
              {"game_version_now", nullptr},
              {"your_game_version", nullptr},
              {"launcher_version_now", nullptr},
              {"launcher_version", "0.3.4"},
              {"game_status", 0}}},
        {"not installed, server tells no version: unchanged",
         stored(0, nullptr),
         {info_with(0, nullptr)},
         json{{"path", "/games"},
              {"game_version_now", nullptr},
              {"your_game_version", nullptr},
              {"launcher_version_now", "0.3.4"},
              {"launcher_version", "0.3.3"},
              {"game_status", 0}}},
    };
    for (const ReconcileCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        if (c.stored) {
            sandbox.store(*c.stored);
        }
        ScriptedApi api({.info = c.info});

        SplashScreen splash(hooks());
        splash.open_main_app();

        // An empty path in a table row is replaced by main_drive_path, which is only known once
        // the window exists.
        json expected = c.expected;
        if (expected["path"] == "") {
            expected["path"] = splash.main_drive_path;
        }
        EXPECT_EQ(sandbox.launch_data(), expected);
        // Reconciliation never blocks the start: every case opens the main window.
        EXPECT_NE(splash.main_window(), nullptr);
    }
}

// An update cut between the two renames of its swap (a crash, a power cut) left no GameMain: the
// installed game lies in GameMain.old, the new one in the staging folder. The start puts the old
// game back before it reconciles the status, unless another launcher holds the lock (it may be in
// the middle of that very swap).
TEST_F(SplashScreenTest, PutsBackTheGameOfAnUpdateCutInItsSwap) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool other_holds_lock;
    };
    for (const Case& c : {Case{"lock free", false}, Case{"another launcher holds the lock", true}}) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        // The install root lies inside the sandbox, so the stored path points at folders this test
        // builds.
        const std::string install = sandbox.home.str("games");
        const fs::path game = fs::path(install) / "Vexhollow";
        // GameMain is absent: the old game is only in GameMain.old and the new one only in the
        // staging folder.
        vxh::test::write_file(game / "GameMain.old" / "VXH" / "Game.exe", "old game");
        vxh::test::write_file(game / ".staging" / "VXH" / "VXH" / "Game.exe", "new game");
        // Status 3 with 1.0.0 installed against 1.1.0 on the server, so the reconciliation
        // afterwards marks an update.
        const json stored = {{"path", install},
                             {"game_version_now", "1.1.0"},
                             {"your_game_version", "1.0.0"},
                             {"launcher_version_now", "0.3.4"},
                             {"launcher_version", "0.3.4"},
                             {"game_status", 3}};
        sandbox.store(stored);
        std::optional<vxh::FileLock> other;
        if (c.other_holds_lock) {
            // try_lock on the same lock file the launcher uses. It must succeed, and the lock is
            // held for the whole start.
            other = vxh::FileLock::try_lock(vxh::layout::lock_file(install));
            ASSERT_TRUE(other.has_value());
        }
        ScriptedApi api({.info = {info_with(0, "1.1.0")}});
        vxh::test::LogCapture log;

        SplashScreen splash(hooks());
        splash.open_main_app();

        ASSERT_NE(splash.main_window(), nullptr);
        if (c.other_holds_lock) {
            // While another holder has the lock, neither folder is touched.
            EXPECT_FALSE(fs::exists(game / "GameMain"));
            EXPECT_TRUE(fs::exists(game / "GameMain.old"));
        } else {
            // The old game is back under GameMain with its own contents, GameMain.old is gone and
            // the lock file was removed after use.
            ASSERT_TRUE(fs::exists(game / "GameMain" / "VXH" / "Game.exe")) << "the old game is not back";
            EXPECT_EQ(vxh::test::read_file(game / "GameMain" / "VXH" / "Game.exe"), "old game");
            EXPECT_FALSE(fs::exists(game / "GameMain.old"));
            EXPECT_FALSE(fs::exists(vxh::layout::lock_file(install))) << "the lock was not let go";
        }
        // The record still names the old game, now waiting for its update.
        json expected = stored;
        // Both branches end with status 1: the reconciliation runs whether or not the folders were
        // put back.
        expected["game_status"] = 1;
        EXPECT_EQ(sandbox.launch_data(), expected);
    }
}

struct DataFileCase {
    const char* name;
    std::function<void(const std::filesystem::path& data_file)> lay_out; // what stands at the data file's place
    bool normal_user;                                                    // permissions must count
    bool read_only_folder;                                               // the folder "Local" cannot be written
    bool starts;                                                         // the main window opens on a fresh data file
    const char* why; // the box's words for the problem; empty: no box at all
};

// gtest uses this to print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const DataFileCase& c, std::ostream* out) {
    *out << c.name;
}

// Builds on the fixture, so every case gets the same hooks and the application set-up.
class DataFileAtStart : public SplashScreenTest, public ::testing::WithParamInterface<DataFileCase> {};

// A data file that cannot be read no longer makes the launcher vanish at every start: it is kept
// beside itself as "data.json.<time>.broken", the player is told, and the start goes on with a fresh
// file. Where even that fails, the box says why and the launcher ends.
TEST_P(DataFileAtStart, IsKeptAsideAndSetUpAnewOrTheBoxSaysWhy) {
    namespace fs = std::filesystem;
    const DataFileCase& c = GetParam();
    if (c.normal_user) {
        // Only cases whose permissions must count run this way; the others run as the current
        // user.
        VXH_RUN_AS_NORMAL_USER();
    }
    Sandbox sandbox;
    // The folder is made first, so lay_out can write into it and the read-only cases have a folder
    // to lock.
    const fs::path local = sandbox.data_file().parent_path();
    fs::create_directories(local);
    c.lay_out(sandbox.data_file());
    // False where lay_out made a folder in the file's place; then there is no content to keep or
    // compare.
    const bool laid_out_file = fs::is_regular_file(sandbox.data_file());
    std::string original;
    if (laid_out_file) {
        // Read access is added only long enough to take the original text, then the old
        // permissions are put back, so the launcher meets the file as laid out.
        const fs::perms perms = fs::status(sandbox.data_file()).permissions();
        fs::permissions(sandbox.data_file(), fs::perms::owner_read, fs::perm_options::add);
        original = vxh::test::read_file(sandbox.data_file());
        fs::permissions(sandbox.data_file(), perms);
    }
    if (c.read_only_folder) {
        // Without any write bit on Local, neither a kept copy nor a fresh file can be made there.
        fs::permissions(local, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }

    ScriptedApi api;
    vxh::test::LogCapture log;
    std::vector<vxh::gui::MessageBoxSpec> boxes;
    // Each box is recorded and answered at once with "Okay !", so no box waits for a click.
    vxh::gui::set_message_box_responder([&](const vxh::gui::MessageBoxSpec& spec) {
        boxes.push_back(spec);
        return std::optional<std::string>("Okay !");
    });
    SplashScreen splash(hooks());
    splash.open_main_app();
    // Reset right after the start, so no later test is answered by this lambda, which refers to
    // locals of this test.
    vxh::gui::set_message_box_responder(nullptr);
    // Owner permissions come back before the folder is listed, and so the temporary folder can be
    // removed afterwards.
    fs::permissions(local, fs::perms::owner_all, fs::perm_options::add);

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(local)) {
        const std::string name = entry.path().filename().string();
        // Only names starting with "data.json." and ending ".broken" count as kept copies.
        if (name != "data.json" && name.rfind("data.json.", 0) == 0 && name.ends_with(".broken")) {
            kept.push_back(entry.path());
        }
    }

    // Where the launcher cannot go on, nothing is kept aside and the file is left as it was, so no
    // data is lost.
    if (!c.starts) {
        EXPECT_EQ(splash.main_window(), nullptr);
        EXPECT_FALSE(splash.isVisible()) << "no window is left: the launcher ends";
        EXPECT_TRUE(kept.empty());
        if (laid_out_file) {
            EXPECT_EQ(vxh::test::read_file(sandbox.data_file()), original) << "the file is left as it was";
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].message.find(c.why), std::string::npos) << boxes[0].message;
        EXPECT_NE(boxes[0].message.find("The launcher will close."), std::string::npos) << boxes[0].message;
        return;
    }

    ASSERT_NE(splash.main_window(), nullptr) << ::testing::PrintToString(log.records());
    // An empty why marks the readable case: no box, nothing kept, and the stored path "/games" is
    // still there.
    if (std::string(c.why).empty()) {
        EXPECT_TRUE(kept.empty());
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(sandbox.launch_data().at("path"), "/games") << "the data file is kept as it is";
        return;
    }
    // A fresh file holds the install root as its path, which tells it apart from kStored's
    // "/games".
    EXPECT_EQ(sandbox.launch_data().at("path"), splash.main_drive_path) << "a fresh data file";
    ASSERT_EQ(kept.size(), 1u) << "the unreadable data is kept, never deleted";
    // A kept file may carry no read permission, as in the unreadable case, so owner read is added
    // before it is compared.
    if (laid_out_file) {
        fs::permissions(kept[0], fs::perms::owner_read, fs::perm_options::add);
        EXPECT_EQ(vxh::test::read_file(kept[0]), original);
    } else {
        // A folder in the file's place is moved aside as a whole.
        EXPECT_TRUE(fs::is_directory(kept[0]));
    }
    ASSERT_EQ(boxes.size(), 1u);
    const std::string& message = boxes[0].message;
    EXPECT_EQ(boxes[0].title, "Error ! ");
    EXPECT_NE(message.find("could not be read and was set up anew"), std::string::npos) << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
    // The message names the kept copy's path, so the player can find it.
    EXPECT_NE(message.find(kept[0].string()), std::string::npos) << message;
}

// Drops the path that write_file returns, so the case lambdas stay void as DataFileCase needs.
void write_text(const std::filesystem::path& file, const std::string& text) {
    vxh::test::write_file(file, text);
}

// "/games" differs from any install root the launcher would pick in a sandbox, so a file kept as
// it is can be told from a fresh one.
const json kStored = json{{"path", "/games"},
                          {"game_version_now", "1.0.0"},
                          {"your_game_version", nullptr},
                          {"launcher_version_now", "0.3.4"},
                          {"launcher_version", "0.3.4"},
                          {"game_status", 0}};

// Test names come from the case names, which is why they use underscores: gtest takes only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Table, DataFileAtStart,
    ::testing::Values(
        DataFileCase{"readable",
                     [](const auto& f) {
                         write_text(f, json{{"launch-data", kStored}}.dump());
                     },
                     false, false, true, ""},
        DataFileCase{"not_json", [](const auto& f) { write_text(f, R"({"launch-data": {)"); }, false, false, true,
                     "parse error"},
        DataFileCase{"empty", [](const auto& f) { write_text(f, ""); }, false, false, true, "parse error"},
        DataFileCase{"an_array", [](const auto& f) { write_text(f, "[]"); }, false, false, true,
                     "is not a JSON object"},
        DataFileCase{"launch_data_not_an_object", [](const auto& f) { write_text(f, R"({"launch-data": 5})"); }, false,
                     false, true, "is not a JSON object"},
        DataFileCase{"no_launch_data", [](const auto& f) { write_text(f, "{}"); }, false, false, true,
                     "no member \"launch-data\""},
        DataFileCase{"a_folder", [](const auto& f) { write_text(f / "left-over.txt", "x"); }, false, false, true,
                     "Is a directory"},
        DataFileCase{"unreadable",
                     [](const auto& f) {
                         write_text(f, json{{"launch-data", kStored}}.dump());
                         // No permissions at all; with the normal user this makes reading fail
                         // with "Permission denied".
                         std::filesystem::permissions(f, std::filesystem::perms::none);
                     },
                     true, false, true, "Permission denied"},
        DataFileCase{"not_json_in_a_read_only_folder", [](const auto& f) { write_text(f, "{"); }, true, true, false,
                     "Permission denied"},
        DataFileCase{"readable_in_a_read_only_folder",
                     [](const auto& f) {
                         write_text(f, json{{"launch-data", kStored}}.dump());
                     },
                     true, true, false, "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stand-in update helper in dir/bin that writes its arguments to `record`; `path` puts it first
// on the PATH.
struct StandInHelper {
    std::filesystem::path record;
    std::string path;
};
StandInHelper stand_in_update_helper(const TempDir& dir) {
    // The bin folder comes first on PATH, so the helper script is found before any other program
    // of that name; the test's own PATH follows, so system programs are still found.
    StandInHelper helper{dir.path() / "helper-args.txt", (dir.path() / "bin").string() + ":" + std::getenv("PATH")};
    const auto program = vxh::test::write_file(dir.path() / "bin" / "LauncherUpdateHelper.exe",
                                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + helper.record.string() + "'\n");
    // owner_all gives the owner execute permission, which the launcher needs to start the script.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return helper;
}

// Starts server as the demo API announcing a newer launcher (0.3.5): the quickest whole start.
void announce_newer_launcher(vxh::test::TestServer& server) {
    vxh::demo::DemoOptions demo;
    // 0.3.5 is above the launcher's own 0.3.4, so the start ends in a hand-over before any data
    // file is set up.
    demo.latest_launcher = "0.3.5";
    vxh::demo::add_demo_routes(server.server(), demo);
    server.start();
}

// The real program, with the real waits, the real helper start and the real exit: the helper is
// found on PATH and gets the launcher's version, and the launcher ends with status 0 at once.
TEST(SplashScreenProgramTest, HandsOverToTheUpdateHelperAndEnds) {
    // The launcher is looked for beside the test program's folder, and the test is skipped when it
    // is not there.
    const std::filesystem::path launcher = std::filesystem::path(vxh::program_dir()) / ".." / "app" / "vxh_launcher";
    if (!std::filesystem::exists(launcher)) {
        GTEST_SKIP() << "launcher not built: " << launcher;
    }
    TempDir dir;
    const StandInHelper helper = stand_in_update_helper(dir);
    vxh::test::TestServer server;
    std::mutex mutex; // guards first_request
    std::optional<std::chrono::steady_clock::time_point> first_request;
    // Notes when the first real request arrives, leaving out the server's ready probe; the time
    // measures the waits before the decision.
    server.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex);
        if (req.path != "/.test-server-ready" && !first_request) {
            first_request = std::chrono::steady_clock::now();
        }
        // Unhandled lets the demo routes answer every request as usual.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The handler is set before the server starts, so no request can arrive unseen.
    announce_newer_launcher(server);

    const auto started = std::chrono::steady_clock::now();
    // offscreen needs no display. The working folder is dir, where the launcher writes log.txt.
    vxh::test::ChildProcess child(launcher.string(), {},
                                  {{"HOME", dir.str("home")},
                                   {"PATH", helper.path},
                                   {"VXH_API_URL", server.url("/")},
                                   {"QT_QPA_PLATFORM", "offscreen"}},
                                  dir.str());
    const std::optional<int> status = child.wait(60s);
    ASSERT_TRUE(status.has_value()) << "the launcher did not end";
    EXPECT_EQ(*status, 0) << child.err();
    // The launcher ends right after starting the helper, so the helper may still be writing; its
    // record is awaited for up to 10 s.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(helper.record); }, 10s))
        << "the helper was not started";
    EXPECT_EQ(vxh::test::read_file(helper.record), "0.3.4\n");
    // Not even the data file's folder is made on a hand-over.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / ".LauncherVexhollow")) << "no data file is made";
    const std::string log = vxh::test::read_file(dir.path() / "log.txt");
    EXPECT_NE(log.find("New version 0.3.5 available! Downloading..."), std::string::npos) << log;
    EXPECT_NE(log.find("Opening Update Helper..."), std::string::npos) << log;
    // The handler may still run on a server thread, so first_request is read under the same lock.
    std::lock_guard lock(mutex);
    ASSERT_TRUE(first_request.has_value());
    EXPECT_GE(*first_request - started, 2s) << "one-second wait, then the 1000 ms delay";
}

// The real program on a data file that is not JSON: it used to end about 4 s after start with
// status 0 and nothing shown. Now it keeps the file aside, sets up a fresh one and stays open.
TEST(SplashScreenProgramTest, AnUnreadableDataFileIsKeptAsideAndTheLauncherStaysOpen) {
    namespace fs = std::filesystem;
    const fs::path launcher = fs::path(vxh::program_dir()) / ".." / "app" / "vxh_launcher";
    if (!fs::exists(launcher)) {
        GTEST_SKIP() << "launcher not built: " << launcher;
    }
    TempDir dir;
    const fs::path local = dir.path() / "home" / ".LauncherVexhollow" / "Local";
    // Cut off in the middle of an object, so it cannot be parsed.
    vxh::test::write_file(local / "data.json", R"({"launch-data": {"path": )");

    vxh::test::TestServer server;
    vxh::demo::add_demo_routes(server.server(), vxh::demo::DemoOptions{});
    server.start();
    vxh::test::ChildProcess child(
        launcher.string(), {},
        {{"HOME", dir.str("home")}, {"VXH_API_URL", server.url("/")}, {"QT_QPA_PLATFORM", "offscreen"}}, dir.str());

    // Returns the first ".broken" entry in Local, or nothing while none exists yet.
    auto kept_copy = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(local)) {
            if (entry.path().filename().string().ends_with(".broken")) {
                return entry.path();
            }
        }
        return std::nullopt;
    };
    // True only when data.json parses and its launch-data holds game_status. A missing or
    // half-written file throws and counts as not fresh yet.
    auto fresh = [&] {
        try {
            return json::parse(vxh::test::read_file(local / "data.json")).at("launch-data").contains("game_status");
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls until both the kept copy and the fresh file are there, until 30 s pass, or until the
    // child ends. child.wait(100ms) both paces the loop and detects an early exit.
    while (!(kept_copy() && fresh()) && std::chrono::steady_clock::now() < deadline && !child.wait(100ms)) {
    }
    ASSERT_TRUE(kept_copy()) << child.err();
    EXPECT_EQ(vxh::test::read_file(*kept_copy()), R"({"launch-data": {"path": )");
    EXPECT_TRUE(fresh());
    // Three more seconds without an exit show that the launcher stays open after setting up the
    // fresh file.
    EXPECT_FALSE(child.wait(3s).has_value()) << "the launcher ended: " << child.err();
    const std::string log = vxh::test::read_file(dir.path() / "log.txt");
    EXPECT_NE(log.find("could not be read"), std::string::npos) << log;
    // The launcher would not end by itself, so SIGTERM ends it and the wait collects it.
    child.signal(SIGTERM);
    child.wait(10s);
}

// Qt's accessibility bridge asks the session bus from the UI thread as the start-up window sets its
// first text, under a real X server as in a desktop session; a bus that never answered held the
// launcher there for ever. The bus is set aside once it keeps silent, and the start goes on.
TEST(SplashScreenProgramTest, ASessionBusThatNeverAnswersHoldsNoWindow) {
    const std::filesystem::path launcher = std::filesystem::path(vxh::program_dir()) / ".." / "app" / "vxh_launcher";
    if (!std::filesystem::exists(launcher)) {
        GTEST_SKIP() << "launcher not built: " << launcher;
    }
    // A real X server is needed, since the accessibility bridge asks the bus only under one.
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    TempDir dir;
    // With -displayfd 1, Xvfb picks a free display and writes its number to stdout once it is
    // ready. -nolisten tcp keeps it off the network.
    vxh::test::ChildProcess x_server("/usr/bin/Xvfb",
                                     {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    if (!x_server.wait_for_stdout("\n", 10s)) {
        GTEST_SKIP() << "Xvfb did not start: " << x_server.err();
    }
    // The display name is ":" followed by the number on the first line Xvfb wrote.
    const std::string display = ":" + x_server.out().substr(0, x_server.out().find('\n'));
    vxh::test::SilentBus bus(dir.str("bus"));
    const StandInHelper helper = stand_in_update_helper(dir);
    vxh::test::TestServer server;
    announce_newer_launcher(server);

    const auto started = std::chrono::steady_clock::now();
    // The session bus address points at the silent bus, while XDG_RUNTIME_DIR and
    // AT_SPI_BUS_ADDRESS are left without a value.
    vxh::test::ChildProcess child(launcher.string(), {},
                                  {{"HOME", dir.str("home")},
                                   {"PATH", helper.path},
                                   {"VXH_API_URL", server.url("/")},
                                   {"QT_QPA_PLATFORM", "xcb"},
                                   {"DISPLAY", display},
                                   {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                   {"XDG_RUNTIME_DIR", std::nullopt},
                                   {"AT_SPI_BUS_ADDRESS", std::nullopt}},
                                  dir.str());
    // A launcher held by the bus would still be running after 30 s; the seconds waited are
    // reported if it is.
    const std::optional<int> status = child.wait(30s);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(status.has_value()) << "the launcher was still starting after " << waited << " s";
    EXPECT_EQ(*status, 0) << child.err();
    // Reaching the helper shows the whole start ran past the silent bus.
    EXPECT_TRUE(std::filesystem::exists(helper.record)) << "the helper was not started";
    const std::string log = vxh::test::read_file(dir.path() / "log.txt");
    // The log must name the silent bus and the 2000 ms it was given before it was set aside.
    EXPECT_NE(log.find("The session bus at " + bus.address() + " did not answer within 2000 ms"), std::string::npos)
        << log;
}

} // namespace
