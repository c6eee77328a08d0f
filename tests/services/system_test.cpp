/*
 * Tests the launcher's system layer against local HTTP servers and temporary folders: API queries
 * with their fallbacks and logs, version checks, per-platform paths, the data file, disk-space and
 * existence checks, downloads, game launch and the update flow. The SystemTest fixture builds a
 * private home folder, forces Linux as the platform and points VXH_API_URL at a FakeApi, whose
 * replies each test sets per exact path and whose recorded request paths it reads back. Scoped
 * helpers swap static query hooks or environment variables and restore the old ones on
 * destruction, so member order decides what is live when system_ is built. Many tests are tables
 * of cases, with SCOPED_TRACE naming the failing row.
 */
#include "Class/system.h"

#include "Class/colorprintcoool.h"
#include "Class/game_install.h"
#include "platform/api_settings.h"
#include "platform/threads.h"
#include "support/demo_api.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using vxh::json;
using vxh::test::CoutCapture;
using vxh::test::LogCapture;
using vxh::test::LogRecord;
using vxh::test::ScopedEnv;
using vxh::test::TempDir;
namespace level = spdlog::level;

// Replaces the platform's name and machine type for a scope.
class ScopedPlatform {
public:
    // Saves both current hooks in the initializer list before the body overwrites them. The new
    // lambdas capture copies of name and machine, so the replacements stay valid after the
    // constructor's arguments are gone.
    ScopedPlatform(std::string name, std::string machine = "x86_64")
        : name_(vxh::UpdateLauncher::platform_name_query), machine_(vxh::UpdateLauncher::machine_type_query) {
        vxh::UpdateLauncher::platform_name_query = [name] { return name; };
        vxh::UpdateLauncher::machine_type_query = [machine] { return machine; };
    }
    // Puts back exactly what the constructor found. Nested ScopedPlatform objects, such as one
    // made inside a SystemTest that already forces Linux, therefore unwind in reverse order.
    ~ScopedPlatform() {
        vxh::UpdateLauncher::platform_name_query = name_;
        vxh::UpdateLauncher::machine_type_query = machine_;
    }

private:
    // The hooks in force before this scope began.
    std::function<std::string()> name_;
    std::function<std::string()> machine_;
};

// Makes SystemManager's free-space query report a fixed byte count for any path it is given, and
// restores the previous query on destruction.
class ScopedFreeSpace {
public:
    explicit ScopedFreeSpace(std::uintmax_t bytes) : previous_(vxh::SystemManager::free_space_query) {
        vxh::SystemManager::free_space_query = [bytes](const std::string&) { return bytes; };
    }
    ~ScopedFreeSpace() { vxh::SystemManager::free_space_query = previous_; }

private:
    // The query in force before this scope; copied before the constructor replaces it.
    std::function<std::uintmax_t(const std::string&)> previous_;
};

// One canned HTTP answer. The status defaults to 200, so a Reply built from a body alone is a
// success.
struct Reply {
    int status = 200;
    std::string body;
    std::string location; // for redirects
};

// A launcher web API whose answers each test chooses, path by exact path (so a URL formed with
// one slash too many or too few finds nothing), recording every path asked for.
class FakeApi {
public:
    // Every request passes first through the pre-routing handler, which records its path and
    // returns Unhandled so that routing goes on to the GET handler below. Paths with no reply are
    // therefore recorded too.
    FakeApi() {
        server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard lock(mutex_);
            paths_.push_back(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The ".*" pattern catches every GET. Lookup is by the exact path string, so an
        // unregistered path, or one with an extra or missing slash, gets a 404 with no body.
        server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            auto it = replies_.find(req.path);
            if (it == replies_.end()) {
                res.status = 404;
                return;
            }
            res.status = it->second.status;
            // The Location header is sent only when a target is set, so only redirect replies
            // carry one.
            if (!it->second.location.empty()) {
                res.set_header("Location", it->second.location);
            }
            // Every matched reply is labelled application/json, whatever its body, including the
            // deliberately malformed ones.
            res.set_content(it->second.body, "application/json");
        });
        // start must come before the clear below: the readiness probe it sends passes through the
        // recording handler.
        server_.start();
        std::lock_guard lock(mutex_);
        paths_.clear(); // the server's own readiness probe
    }

    // A later call for the same path overwrites the earlier reply. The table tests rely on this to
    // change one route per row.
    void reply(const std::string& path, Reply r) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(r);
    }
    // Serializes the JSON with dump() and wraps it in a 200 reply with no redirect.
    void reply(const std::string& path, const json& body) { reply(path, Reply{200, body.dump(), {}}); }
    // Returns a copy taken under the lock, so callers can read it while the server thread keeps
    // appending.
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    // The base URL ends with a slash. A client that appends "/status" therefore asks for
    // "//status", which is the path the tests register.
    std::string base_url() const { return server_.url("/"); }

private:
    vxh::test::TestServer server_;
    mutable std::mutex mutex_; // guards replies_ and paths_
    std::map<std::string, Reply> replies_;
    std::vector<std::string> paths_;
};

// A home folder of our own (the per-user data folder lives in it), Linux as the platform, and the
// API pointed at a fake one.
class SystemTest : public ::testing::Test {
protected:
    // The Linux form of the per-user data folder under HOME. It matches get_appdata_folder because
    // the fixture forces Linux.
    std::string data_folder() const { return home_.str(".LauncherVexhollow"); }
    fs::path data_file() const { return fs::path(data_folder()) / "Local" / "data.json"; }
    void write_data_file(const std::string& text) const { vxh::test::write_file(data_file(), text); }
    // A null version stands for a game never installed, which is how the version-check tests use
    // it.
    void write_installed_version(const json& version) const {
        write_data_file(json{{"launch-data", {{"path", "/games"}, {"your_game_version", version}}}}.dump());
    }

    // Member order matters. home_ exists before HOME points at it, the fake API has started before
    // its URL is exported, and system_ is built last with all of these in place. Destruction runs
    // in reverse, so the environment is restored only after system_ is gone.
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.str()};
    ScopedPlatform platform_{"Linux"};
    FakeApi api_;
    ScopedEnv api_env_{"VXH_API_URL", api_.base_url()};
    vxh::SystemManager system_;
};

// ----------------------------------------------------------------------------------------------
// The web API unreachable

class UnreachableApiTest : public SystemTest {
protected:
    // Declared after the fixture's own VXH_API_URL, so this value overrides it for every test of
    // this class. Requests go to a port from closed_port and fail to connect instead of getting
    // any HTTP answer.
    ScopedEnv closed_{"VXH_API_URL", "http://127.0.0.1:" + std::to_string(vxh::test::closed_port()) + "/"};
};

// Each public query absorbs the connection failure and returns its own fallback value, each with
// its own log record. Only network_check also prints a console line.
TEST_F(UnreachableApiTest, EveryQueryFallsBack) {
    struct Case {
        const char* name;
        std::function<json()> call;
        json expected;
        std::vector<LogRecord> logs;
        std::vector<std::string> console;
    };
    const std::vector<Case> cases = {
        {"network_check",
         [&] { return json(system_.network_check()); },
         false,
         {{level::warn, "Network check failed."}},
         {"Error: Unable to establish connection to the server."}},
        {"get_info",
         [&] { return system_.get_info("game_version"); },
         nullptr,
         {{level::err, "Error fetching info for 'game_version'."}},
         {}},
        {"get_alert",
         [&] { return system_.get_alert(); },
         json::parse(R"({"status": [[-1, "cancel", "Could not fetch alerts!", "Please check your connection."]]})"),
         {{level::err, "Error fetching alert."}},
         {}},
        {"get_global_game_stats",
         [&] { return system_.get_global_game_stats(0); },
         "N/A",
         {{level::err, "Error fetching global game stats."}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh captures for each row, so each row's logs and console lines are checked on their
        // own.
        LogCapture logs;
        CoutCapture out;
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(logs.records(), c.logs);
        EXPECT_EQ(out.lines(), c.console);
    }
}

// Unlike the queries above, get_update_info throws and leaves any logging to its caller.
TEST_F(UnreachableApiTest, UpdateQueryRaisesWithoutLogging) {
    LogCapture logs;
    try {
        vxh::UpdateLauncher::get_update_info();
        // FAIL is fatal and returns from the test body, so the log check below runs only when the
        // exception came.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error fetching update information.");
    }
    EXPECT_THAT(logs.records(), IsEmpty());
}

// The query gives nothing, which differs from a stored version; beside a fresh data file's null it
// tells nothing (the start-up would otherwise record a game that was never installed).
TEST_F(UnreachableApiTest, VersionCheckComparesNothingWithTheStoredVersion) {
    LogCapture logs;
    // The server gives nothing and nothing is stored: the result is an error, not an equality.
    write_installed_version(nullptr);
    EXPECT_TRUE(system_.check_game_version().is_error());
    // A real stored version compared with the missing server value gives false.
    write_installed_version("1.0.0");
    EXPECT_TRUE(system_.check_game_version() == false);
}

// ----------------------------------------------------------------------------------------------
// network_check

TEST_F(SystemTest, NetworkCheckJudgesTheStatusCodeAlone) {
    struct Case {
        const char* name;
        Reply reply;
        bool expected;
    };
    // Only the HTTP status decides. A 200 with a non-JSON body and an empty 204 both pass, 404 and
    // 500 fail, and a 302 is followed to its target, whose own status then decides.
    const std::vector<Case> cases = {
        {"ok", {200, "not json at all", {}}, true},
        {"no_content", {204, "", {}}, true},
        {"not_found", {404, "", {}}, false},
        {"server_error", {500, "{}", {}}, false},
        {"redirect_to_ok", {302, "", api_.base_url() + "up"}, true},
        {"redirect_to_missing", {302, "", api_.base_url() + "nowhere"}, false},
    };
    // Registered once before the loop, since only the status route changes from row to row.
    api_.reply("/up", Reply{200, "up", {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the doubled-slash route with its own reply.
        api_.reply("//status", c.reply);
        LogCapture logs;
        CoutCapture out;
        EXPECT_EQ(system_.network_check(), c.expected);
        // No row logs or prints anything, not even a failing one. Contrast this with the
        // unreachable case, which warns and prints.
        EXPECT_THAT(logs.records(), IsEmpty());
        EXPECT_THAT(out.lines(), IsEmpty());
    }
    // Two slashes stand before "status": the base URL ends with one.
    EXPECT_EQ(api_.paths().front(), "//status");
}

// ----------------------------------------------------------------------------------------------
// get_info

struct InfoCase {
    const char* name;
    Reply reply;
    json expected;
    std::vector<LogRecord> logs;
    // When true, get_info must throw AnswerTypeError and the row's expected value is not used.
    bool throws_type_error = false;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const InfoCase& c, std::ostream* out) {
    *out << c.name;
}

// Each InfoCase runs as its own test on a fresh SystemTest, so replies and recorded paths start
// empty every time.
class GetInfoTest : public SystemTest, public ::testing::WithParamInterface<InfoCase> {};

// Also checks that exactly one request went to "/info", with a single slash, unlike the status
// route.
TEST_P(GetInfoTest, AnswersTheMemberOrNothing) {
    const InfoCase& c = GetParam();
    api_.reply("/info", c.reply);
    LogCapture logs;
    if (c.throws_type_error) {
        EXPECT_THROW(system_.get_info("game_version"), vxh::AnswerTypeError);
    } else {
        EXPECT_EQ(system_.get_info("game_version"), c.expected);
    }
    EXPECT_EQ(logs.records(), c.logs);
    EXPECT_THAT(api_.paths(), ElementsAre("/info"));
}

// Shared expected logs. kNotFound is for a parsed answer that lacks the member. kFetchFailed is
// for HTTP errors and unparsable bodies.
const std::vector<LogRecord> kNotFound = {{level::err, "Value 'game_version' not found in API info response."}};
const std::vector<LogRecord> kFetchFailed = {{level::err, "Error fetching info for 'game_version'."}};

// A present member is returned whatever its type, null included. Arrays and text that do not
// mention the name log not-found and give null. Arrays and text that contain the name, as well as
// numbers, booleans and a bare null, throw the type error without logging. The last argument names
// each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetInfoTest,
    ::testing::Values(
        InfoCase{"text_member", {200, R"({"game_version": "1.2.3", "x": 1})", {}}, "1.2.3", {}},
        InfoCase{"object_member", {200, R"({"game_version": {"a": [1]}})", {}}, json::parse(R"({"a": [1]})"), {}},
        InfoCase{"null_member", {200, R"({"game_version": null})", {}}, nullptr, {}},
        InfoCase{"missing_member", {200, R"({"launcher_version": "0.3.4"})", {}}, nullptr, kNotFound},
        InfoCase{"array_without_name", {200, R"(["other", 1])", {}}, nullptr, kNotFound},
        InfoCase{"text_without_name", {200, R"("nothing here")", {}}, nullptr, kNotFound},
        InfoCase{"array_with_name", {200, R"(["game_version"])", {}}, nullptr, {}, true},
        InfoCase{"text_with_name", {200, R"("the game_version is 1")", {}}, nullptr, {}, true},
        InfoCase{"number", {200, "42", {}}, nullptr, {}, true},
        InfoCase{"boolean", {200, "true", {}}, nullptr, {}, true},
        InfoCase{"null", {200, "null", {}}, nullptr, {}, true},
        InfoCase{"not_json", {200, "<html>", {}}, nullptr, kFetchFailed},
        InfoCase{"client_error", {404, R"({"game_version": "1.0.0"})", {}}, nullptr, kFetchFailed},
        InfoCase{"server_error", {503, R"({"game_version": "1.0.0"})", {}}, nullptr, kFetchFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------------------------------------
// get_alert

TEST_F(SystemTest, AlertAnswerIsPassedOnWhateverItsShape) {
    // Three shapes: the usual object with a status list, an array and a bare string. Each must
    // come back unchanged.
    const json answers[] = {json::parse(R"({"status": [[1, "info", "Welcome", "Servers are up."]]})"),
                            json::parse("[1, 2]"), json::parse(R"("text")")};
    for (const json& answer : answers) {
        api_.reply("/alert", answer);
        EXPECT_EQ(system_.get_alert(), answer);
    }
}

// Both an HTTP error and an unparsable body give the same fallback, and each call logs once.
TEST_F(SystemTest, AlertFallbackForErrorsIsFreshEachTime) {
    const json fallback =
        json::parse(R"({"status": [[-1, "cancel", "Could not fetch alerts!", "Please check your connection."]]})");
    for (const Reply& reply : {Reply{500, "{}", {}}, Reply{200, "not json", {}}}) {
        api_.reply("/alert", reply);
        LogCapture logs;
        json first = system_.get_alert();
        EXPECT_EQ(first, fallback);
        // Editing the value returned by the first call must leave the next call's fallback
        // untouched.
        first["status"][0][2] = "changed by a caller";
        EXPECT_EQ(system_.get_alert(), fallback);
        // Two calls give two identical error records.
        EXPECT_EQ(logs.records(), (std::vector<LogRecord>(2, {level::err, "Error fetching alert."})));
    }
}

// ----------------------------------------------------------------------------------------------
// get_global_game_stats

TEST_F(SystemTest, GlobalStatsTakeOneElementOrNA) {
    // The index is signed so that a row can show -1 is rejected, not counted from the end.
    struct Case {
        const char* name;
        Reply reply;
        long long index;
        json expected;
        std::vector<LogRecord> logs;
    };
    // Builds the expected log line with the index as passed. For example, the negative row expects
    // "index=-1.".
    auto invalid = [](const std::string& index) {
        return std::vector<LogRecord>{
            {level::err, "Invalid index or format for global game stats: index=" + index + "."}};
    };
    const std::vector<LogRecord> fetch = {{level::err, "Error fetching global game stats."}};
    // An element at a valid index is returned as stored, number or text. An empty array, an
    // object, a negative index and a past-the-end index all give "N/A" with the invalid log. Bad
    // JSON and a 500 give "N/A" with the fetch log.
    const std::vector<Case> cases = {
        {"first", {200, "[12345, 7]", {}}, 0, 12345, {}},
        {"second", {200, "[12345, \"x\"]", {}}, 1, "x", {}},
        {"empty_array", {200, "[]", {}}, 0, "N/A", invalid("0")},
        {"object", {200, R"({"0": 1})", {}}, 0, "N/A", invalid("0")},
        {"negative_index_not_from_the_end", {200, "[1, 2]", {}}, -1, "N/A", invalid("-1")},
        {"past_the_end", {200, "[1, 2]", {}}, 2, "N/A", invalid("2")},
        {"not_json", {200, "12345,", {}}, 0, "N/A", fetch},
        {"server_error", {500, "[1]", {}}, 0, "N/A", fetch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api_.reply("/get_global_game_stats", c.reply);
        LogCapture logs;
        EXPECT_EQ(system_.get_global_game_stats(c.index), c.expected);
        EXPECT_EQ(logs.records(), c.logs);
    }
}

// ----------------------------------------------------------------------------------------------
// check_game_version

TEST_F(SystemTest, VersionCheckComparesServerAndDataFile) {
    struct Case {
        const char* name;
        std::string info;
        std::optional<std::string> data_file; // nullopt: no data file
        std::optional<bool> expected;         // nullopt: an "ERROR: " text
        // Text the error message must contain; checked only on rows whose expected is nullopt.
        std::string error_part;
    };
    // A data file holding only the stored version.
    const std::string stored_100 = R"({"launch-data": {"your_game_version": "1.0.0"}})";
    // A server version compared with nothing stored, whether the value is null or the file is
    // missing, gives false. Only a null from the server beside a null stored version gives an
    // error. A broken data file and a non-object info answer also give errors.
    const std::vector<Case> cases = {
        {"same", R"({"game_version": "1.0.0"})", stored_100, true, ""},
        {"different", R"({"game_version": "1.0.1"})", stored_100, false, ""},
        {"not_installed", R"({"game_version": "1.0.0"})", R"({"launch-data": {"your_game_version": null}})", false, ""},
        {"no_data_file", R"({"game_version": "1.0.0"})", std::nullopt, false, ""},
        // No version from the server and none installed: nothing says that a game is there.
        {"server_tells_none_nothing_installed", R"({"game_version": null})",
         R"({"launch-data": {"your_game_version": null}})", std::nullopt, "no game version"},
        {"server_tells_none_game_installed", R"({"game_version": null})", stored_100, false, ""},
        {"data_file_not_json", R"({"game_version": "1.0.0"})", "{not json", std::nullopt, "parse error"},
        {"info_of_wrong_kind", "42", stored_100, std::nullopt, "not iterable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api_.reply("/info", Reply{200, c.info, {}});
        std::error_code ec;
        // Removes the previous row's data file. The error_code overload keeps a missing file, as
        // on the first row, from throwing.
        fs::remove(data_file(), ec);
        if (c.data_file) {
            write_data_file(*c.data_file);
        }
        LogCapture logs;
        const vxh::VersionCheck result = system_.check_game_version();
        if (c.expected) {
            EXPECT_FALSE(result.is_error()) << result.text();
            // Compared against both booleans, so operator== matches only the result's own value.
            EXPECT_TRUE(result == *c.expected);
            EXPECT_FALSE(result == !*c.expected);
            // A boolean result renders as "True" or "False".
            EXPECT_EQ(result.text(), *c.expected ? "True" : "False");
        } else {
            // An error text equals neither true nor false, and nothing is logged for it.
            EXPECT_TRUE(result.is_error());
            EXPECT_FALSE(result == true);
            EXPECT_FALSE(result == false);
            EXPECT_THAT(result.error(), StartsWith("ERROR: "));
            EXPECT_THAT(result.error(), HasSubstr(c.error_part));
            // For an error, text() is the error message itself.
            EXPECT_EQ(result.text(), result.error());
            EXPECT_THAT(logs.records(), IsEmpty());
        }
    }
}

// ----------------------------------------------------------------------------------------------
// UpdateLauncher

TEST(UpdateLauncherTest, OperatingSystemKeys) {
    struct Case {
        const char* platform;
        std::optional<std::string> key;
    };
    // Windows, Linux and Darwin map to their keys. Any other name, the empty one included, gives
    // nullopt. The machine type passes through unchanged whatever the platform.
    for (const Case& c : {Case{"Windows", "windows"}, Case{"Linux", "linux"}, Case{"Darwin", "mac"},
                          Case{"FreeBSD", std::nullopt}, Case{"", std::nullopt}}) {
        ScopedPlatform platform(c.platform, "arm64");
        auto [key, machine] = vxh::UpdateLauncher::get_operating_system();
        EXPECT_EQ(key, c.key) << c.platform;
        EXPECT_EQ(machine, "arm64");
    }
}

TEST(UpdateLauncherTest, WindowsMachineTypePrefersTheNativeArchitecture) {
    struct Case {
        const char* name;
        std::optional<std::string> wow;
        std::optional<std::string> arch;
        std::string expected;
    };
    // PROCESSOR_ARCHITEW6432 wins when it is set and non-empty; otherwise PROCESSOR_ARCHITECTURE
    // is used. A 32-bit process on 64-bit Windows sees x86 in the latter, so the first row expects
    // AMD64.
    for (const Case& c :
         {Case{"32_bit_process_on_64_bit", "AMD64", "x86", "AMD64"},
          Case{"native_process", std::nullopt, "AMD64", "AMD64"}, Case{"empty_native_value", "", "ARM64", "ARM64"}}) {
        // A nullopt value leaves the variable unset for the scope, as the native_process row
        // needs.
        ScopedEnv wow("PROCESSOR_ARCHITEW6432", c.wow);
        ScopedEnv arch("PROCESSOR_ARCHITECTURE", c.arch);
        EXPECT_EQ(vxh::windows_machine_type(), c.expected) << c.name;
    }
}

TEST_F(SystemTest, UpdateInfoUrlPerPlatform) {
    struct Case {
        const char* platform;
        std::string machine;
        std::string path;
    };
    // Set before the loop's cases are built, so windows_machine_type() in the Windows row yields
    // AMD64 and matches the path registered for it.
    ScopedEnv wow("PROCESSOR_ARCHITEW6432", "AMD64");
    ScopedEnv arch("PROCESSOR_ARCHITECTURE", "x86");
    for (const Case& c : {Case{"Linux", "x86_64", "//LauncherUpdate/linux/x86_64"},
                          Case{"Darwin", "arm64", "//LauncherUpdate/mac/arm64"},
                          Case{"Windows", vxh::windows_machine_type(), "//LauncherUpdate/windows/AMD64"}}) {
        ScopedPlatform platform(c.platform, c.machine);
        // Each platform's route is registered just before its call. paths().back() then shows the
        // exact URL asked for, with the doubled slash that comes from the base URL.
        api_.reply(c.path, json{{"latest_version", "0.3.5"}});
        EXPECT_EQ(vxh::UpdateLauncher::get_update_info(), json({{"latest_version", "0.3.5"}})) << c.platform;
        EXPECT_EQ(api_.paths().back(), c.path);
    }
}

TEST_F(SystemTest, UpdateInfoFailures) {
    struct Case {
        const char* name;
        const char* platform;
        std::optional<Reply> reply;
        std::string message;
        std::size_t requests;
    };
    // An unsupported platform throws before any request. An HTTP error or an unparsable body
    // throws after exactly one request. No row logs anything.
    const std::vector<Case> cases = {
        {"unsupported_platform", "SunOS", std::nullopt, "Unsupported operating system.", 0},
        {"not_found", "Linux", Reply{404, "{}", {}}, "Error fetching update information.", 1},
        {"not_json", "Linux", Reply{200, "latest", {}}, "Error fetching update information.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedPlatform platform(c.platform);
        if (c.reply) {
            // Only the Linux rows need a route; the SunOS row registers none.
            api_.reply("//LauncherUpdate/linux/x86_64", *c.reply);
        }
        // paths() keeps growing across rows, so the requests are counted as a difference from this
        // row's starting size.
        const std::size_t before = api_.paths().size();
        LogCapture logs;
        try {
            vxh::UpdateLauncher::get_update_info();
            // ADD_FAILURE is non-fatal, so the remaining checks and rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(api_.paths().size() - before, c.requests);
        EXPECT_THAT(logs.records(), IsEmpty());
    }
}

// ----------------------------------------------------------------------------------------------
// Install root and per-user data folder

TEST_F(SystemTest, InstallationPath) {
    struct Case {
        const char* name;
        std::optional<std::string> w6432;
        std::optional<std::string> program_files;
        std::string game_name;
        std::string expected;
    };
    // ProgramW6432 is used when set and non-empty, otherwise ProgramFiles, otherwise the home
    // folder. A separator is added only when the root lacks one, and the game name follows it. For
    // example, "/opt/Programs/" with "" gives "/opt/Programs/", not a doubled slash.
    const std::vector<Case> cases = {
        {"native_root", "/opt/Programs", "/opt/x86", "", "/opt/Programs/"},
        {"empty_native_root", "", "/opt/x86", "", "/opt/x86/"},
        {"unset_native_root", std::nullopt, "/opt/x86", "", "/opt/x86/"},
        {"root_with_separator", "/opt/Programs/", std::nullopt, "", "/opt/Programs/"},
        {"game_name", "/opt/Programs", std::nullopt, "Vexhollow", "/opt/Programs/Vexhollow"},
        // Only Windows names a programs folder: elsewhere the home folder stands in.
        {"neither_set", std::nullopt, std::nullopt, "", home_.str() + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv w6432("ProgramW6432", c.w6432);
        ScopedEnv program_files("ProgramFiles", c.program_files);
        // Each row sets or unsets both variables on its own, so no row inherits the previous row's
        // values.
        EXPECT_EQ(system_.get_installation_path(c.game_name), c.expected);
    }
}

TEST_F(SystemTest, AppdataFolderPerPlatform) {
    struct Case {
        const char* platform;
        std::optional<std::string> home;
        std::optional<std::string> appdata;
        std::optional<std::string> expected;
    };
    // Linux joins HOME with a hidden folder and drops a trailing slash. Darwin goes under
    // Library/Application Support. Windows uses APPDATA and ignores HOME. Any other platform gives
    // nullopt.
    const std::vector<Case> cases = {
        {"Linux", "/home/ann", std::nullopt, "/home/ann/.LauncherVexhollow"},
        {"Linux", "/home/ann/", std::nullopt, "/home/ann/.LauncherVexhollow"},
        {"Darwin", "/Users/ann", std::nullopt, "/Users/ann/Library/Application Support/LauncherVexhollow"},
        {"Windows", "/unused", "/C/Users/ann/AppData/Roaming", "/C/Users/ann/AppData/Roaming/LauncherVexhollow"},
        {"Plan9", "/usr/ann", "/appdata", std::nullopt},
    };
    for (const Case& c : cases) {
        // The trace shows the platform and HOME, or "-" when HOME is unset.
        SCOPED_TRACE(std::string(c.platform) + " " + c.home.value_or("-"));
        ScopedPlatform platform(c.platform);
        ScopedEnv home("HOME", c.home);
        ScopedEnv appdata("APPDATA", c.appdata);
        EXPECT_EQ(system_.get_appdata_folder(), c.expected);
    }
}

TEST_F(SystemTest, AppdataFolderFailures) {
    {
        // Windows without APPDATA throws instead of giving nullopt. The inner scope then restores
        // the fixture's Linux platform.
        ScopedPlatform windows("Windows");
        ScopedEnv appdata("APPDATA", std::nullopt);
        EXPECT_THROW(system_.get_appdata_folder(), std::runtime_error);
    }
    ScopedPlatform unknown("Plan9");
    // With an unknown platform, setup_data throws before creating the data folder, as the next
    // check shows.
    EXPECT_THROW(system_.setup_data("/games", "1.0.0", nullptr, "0.3.4", "0.3.4", 0), std::runtime_error);
    EXPECT_FALSE(fs::exists(data_folder()));
}

// ----------------------------------------------------------------------------------------------
// setup_data

TEST_F(SystemTest, SetupDataCreatesTheFolderAndTheWholeFile) {
    CoutCapture out;
    // With no data folder yet, setup_data creates an empty Assests folder and writes the whole
    // launch-data record from its arguments, keeping a null argument as JSON null.
    system_.setup_data("/games", "1.0.0", nullptr, "0.3.5", "0.3.4", 0);
    EXPECT_TRUE(fs::is_directory(fs::path(data_folder()) / "Assests"));
    EXPECT_TRUE(fs::is_empty(fs::path(data_folder()) / "Assests"));
    const std::string text = vxh::test::read_file(data_file());
    EXPECT_EQ(json::parse(text), json::parse(R"({"launch-data": {"path": "/games", "game_version_now": "1.0.0",
        "your_game_version": null, "launcher_version_now": "0.3.5", "launcher_version": "0.3.4", "game_status": 0}})"));
    EXPECT_THAT(text, HasSubstr("\n  \"launch-data\"")); // created whole, 2 blanks per level
}

TEST_F(SystemTest, SetupDataRefreshesOnlyTheServerVersions) {
    // The existing file has custom values and an extra key. It should come out with only the two
    // server-side versions replaced.
    write_data_file(R"({"launch-data": {"path": "/mine", "game_version_now": "0.9.0", "your_game_version": "0.9.0",
        "launcher_version_now": "0.3.0", "launcher_version": "0.3.0", "game_status": 3, "extra": true}})");
    LogCapture logs;
    CoutCapture out;
    system_.setup_data("/games", "1.0.0", nullptr, "0.3.5", "0.3.4", 0);
    const std::string text = vxh::test::read_file(data_file());
    const json stored = json::parse(text);
    // Only game_version_now and launcher_version_now take the new values. path, your_game_version,
    // launcher_version, game_status and the unknown key stay as they were.
    EXPECT_EQ(stored["launch-data"], json::parse(R"({"path": "/mine", "game_version_now": "1.0.0",
        "your_game_version": "0.9.0", "launcher_version_now": "0.3.5", "launcher_version": "0.3.0",
        "game_status": 3, "extra": true})"));
    EXPECT_THAT(text, HasSubstr("\n    \"launch-data\"")); // the single-key writer's 4 blanks
    // Two console lines, one debug record, and no Assests folder, because the folder already
    // existed.
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"Launcher version data updated !", "Game version data updated !"}));
    EXPECT_EQ(logs.records(), (std::vector<LogRecord>{{level::debug, "Data exist !"}}));
    EXPECT_FALSE(fs::exists(fs::path(data_folder()) / "Assests"));
}

TEST_F(SystemTest, SetupDataWithFolderButNoFile) {
    // The data folder exists but holds no data file.
    fs::create_directories(fs::path(data_folder()) / "Local");
    CoutCapture out;
    system_.setup_data("/games", nullptr, nullptr, nullptr, "0.3.4", 0);
    const std::vector<std::string> lines = out.lines();
    // The data folder is reported as not created, Local as already there, and Assests as new. A
    // fresh file is then written from the arguments.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], StartsWith("\u274c \u00c9chec de la cr\u00e9ation du dossier '" + data_folder() + "'"));
    EXPECT_EQ(lines[1], "\u274c Folder 'Local' already exists in '" + data_folder() + "'.");
    EXPECT_EQ(lines[2], "\u2705 Folder 'Assests' created successfully in '" + data_folder() + "'.");
    EXPECT_EQ(json::parse(vxh::test::read_file(data_file()))["launch-data"]["launcher_version"], "0.3.4");
}

// ----------------------------------------------------------------------------------------------
// size_check

TEST_F(SystemTest, SizeCheckNeedsStrictlyMoreFreeBytes) {
    struct Case {
        std::uintmax_t free;
        std::uintmax_t size;
        bool expected;
    };
    // size_check needs strictly more free bytes than the size asked for, so equal values fail, 0
    // against 0 included.
    for (const Case& c : {Case{5'000'000'000, 5'000'000'000, false}, Case{5'000'000'001, 5'000'000'000, true},
                          Case{4'999'999'999, 5'000'000'000, false}, Case{0, 0, false}}) {
        ScopedFreeSpace space(c.free);
        EXPECT_EQ(system_.size_check(home_.str(), c.size), c.expected) << c.free << " vs " << c.size;
    }
}

TEST_F(SystemTest, SizeCheckAsksTheRealDisk) {
    // Without ScopedFreeSpace the real query runs. Size 0 passes on any disk with at least one
    // free byte, and UINTMAX_MAX can never pass.
    EXPECT_TRUE(system_.size_check(home_.str(), 0));
    EXPECT_FALSE(system_.size_check(home_.str(), UINTMAX_MAX));
    // A path that does not exist makes the query throw filesystem_error, which size_check lets
    // through.
    EXPECT_THROW(system_.size_check(home_.str("missing/folder"), 0), fs::filesystem_error);
}

// ----------------------------------------------------------------------------------------------
// Downloader: existence checks and folder creation

TEST_F(SystemTest, ExistenceChecks) {
    vxh::test::write_file(home_.path() / "a.txt", "a");
    fs::create_directories(home_.path() / "Game.exe"); // a folder counts as present
    const std::string too_long(300, 'x');              // the operating system refuses the name
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::optional<bool> expected;
    };
    // An empty list counts as present. check_environment gives nullopt on an operating-system
    // error, while check_environment_file turns that into false.
    const std::vector<Case> cases = {
        {"empty_list", {}, true},
        {"file_and_folder", {"a.txt", "Game.exe"}, true},
        {"one_missing", {"a.txt", "b.txt"}, false},
        {"missing_first", {"b.txt", too_long}, false}, // the first missing name ends the test
        {"os_error", {too_long}, std::nullopt},
    };
    vxh::Downloader dl;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoutCapture out;
        EXPECT_EQ(dl.check_environment(home_.str(), c.names), c.expected);
        EXPECT_EQ(dl.check_environment_file(home_.str(), c.names), c.expected.value_or(false));
        // This tests has_value, not the boolean. Rows with true or false print nothing, and only
        // the nullopt row prints the two error lines.
        if (c.expected) {
            EXPECT_THAT(out.lines(), IsEmpty());
        } else {
            // The first line is a fixed warning in colour codes; the second carries the operating
            // system's own message about the long name.
            const std::vector<std::string> lines = out.lines();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0],
                      std::string("\u274c ") + vxh::WARNING + "Environment problem (OSError)" + vxh::ENDC + "...");
            EXPECT_THAT(lines[1], StartsWith("\u274c "));
            EXPECT_THAT(lines[1], HasSubstr("too long"));
        }
    }
}

TEST_F(SystemTest, FolderCreator) {
    const std::string parent = home_.str();
    // A success line carries a log prefix naming the function between colour codes, before the
    // check mark.
    const std::string success = std::string("[LOG function: ") + vxh::OKGREEN + " folder_creator " + vxh::ENDC +
                                " ]\u2705 Folder 'new' created successfully in '" + parent + "'.";
    struct Case {
        const char* name;
        std::string parent;
        std::string folder;
        std::string line;
    };
    // The rows run in order, so "exists" depends on "created" having made the folder. A second
    // creation fails, and so does a missing parent. Each call prints exactly one line.
    const std::vector<Case> cases = {
        {"created", parent, "new", success},
        {"exists", parent, "new", "\u274c Failed to create folder 'new' in '" + parent + "'."},
        {"missing_parent", parent + "/none", "x", "\u274c Failed to create folder 'x' in '" + parent + "/none'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoutCapture out;
        vxh::Downloader().folder_creator(c.parent, c.folder);
        EXPECT_THAT(out.lines(), ElementsAre(c.line));
    }
    EXPECT_TRUE(fs::is_directory(home_.path() / "new"));
}

// ----------------------------------------------------------------------------------------------
// get_game_files

class GameFilesTest : public ::testing::Test {
protected:
    // folder_ lies in the program's own folder, not in a temporary one, so it must be removed by
    // hand.
    void TearDown() override { fs::remove_all(folder_); }

    // The random seed and the test name keep the subfolder distinct per test and per run.
    std::string sub_ = "test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The location get_game_files writes to when given sub_.
    fs::path folder_ = fs::path(vxh::program_dir()) / "Class" / sub_;
    vxh::test::TestServer server_;
};

TEST_F(GameFilesTest, WithoutCallbackFetchesIntoTheProgramFolder) {
    server_.serve_file("/recuperer_fichier/patches/VXH_Patch.7z", "archive bytes");
    server_.start();
    ScopedEnv api("VXH_API_URL", server_.url("/"));
    // The old content is longer than the new content, so reading back exactly "archive bytes"
    // shows that the file was replaced whole, not written over in place.
    vxh::test::write_file(folder_ / "VXH_Patch.7z", "old and longer content");
    CoutCapture out;
    // Without a callback the download finishes before the call returns, and the result is nullptr.
    EXPECT_EQ(vxh::Downloader().get_game_files(sub_, "patches/VXH_Patch.7z"), nullptr);
    // Only the last segment names the file; the whole name is asked for.
    EXPECT_EQ(vxh::test::read_file(folder_ / "VXH_Patch.7z"), "archive bytes");
    EXPECT_FALSE(fs::exists(folder_ / "patches"));
    EXPECT_THAT(out.lines(), ElementsAre("\u2705 Fichier VXH_Patch.7z r\u00e9cup\u00e9r\u00e9 avec succ\u00e8s dans le "
                                         "dossier " +
                                         folder_.string() + "."));
}

TEST_F(GameFilesTest, WithoutCallbackReportsAnotherStatus) {
    server_.start();
    ScopedEnv api("VXH_API_URL", server_.url("/"));
    CoutCapture out;
    // A 404 prints the status code and writes no file, though the destination folder is still
    // created.
    EXPECT_EQ(vxh::Downloader().get_game_files(sub_, "missing.7z"), nullptr);
    EXPECT_THAT(out.lines(), ElementsAre("\u00c9chec de la r\u00e9cup\u00e9ration du fichier. Code de statut : 404"));
    EXPECT_FALSE(fs::exists(folder_ / "missing.7z"));
    EXPECT_TRUE(fs::is_directory(folder_));
}

TEST_F(GameFilesTest, WithCallbackRunsTheJobOnItsOwnThread) {
    // A 300,000-byte random body, so the downloaded file can be compared byte for byte.
    const std::string content = vxh::test::random_bytes(300'000);
    server_.serve_file("/recuperer_fichier/VXH_Patch.7z", content);
    server_.start();
    ScopedEnv api("VXH_API_URL", server_.url("/"));
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<vxh::ProgressFlags> final_flags;
    std::thread::id callback_thread;
    auto job = vxh::Downloader().get_game_files(sub_, "VXH_Patch.7z",
                                                [&](double, const std::string&, vxh::ProgressFlags flags) {
                                                    // The callback runs on the job's thread, so the
                                                    // shared state it writes is guarded by the mutex.
                                                    std::lock_guard lock(mutex);
                                                    callback_thread = std::this_thread::get_id();
                                                    // Only the completed or failed report ends the wait;
                                                    // progress reports just record the thread.
                                                    if (flags.completed || flags.failed) {
                                                        final_flags = flags;
                                                        done_cv.notify_all();
                                                    }
                                                });
    ASSERT_NE(job, nullptr);
    // The job exposes its URL and its destination, which is the file path itself and not its
    // folder.
    EXPECT_EQ(job->url, server_.url("/recuperer_fichier/VXH_Patch.7z"));
    EXPECT_EQ(job->dest_folder, (folder_ / "VXH_Patch.7z").string());
    std::unique_lock lock(mutex);
    // Waits up to 30 s with a predicate, so a spurious wake-up cannot end the wait early.
    ASSERT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return final_flags.has_value(); }));
    EXPECT_TRUE(final_flags->completed);
    EXPECT_NE(callback_thread, std::this_thread::get_id());
    lock.unlock();
    // The job reports completion before its thread lets go of the file.
    for (int i = 0; i < 200 && job->downloader_status() != "finished"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The file's content is checked only after polling the job's status for up to about 2 s.
    EXPECT_EQ(vxh::test::read_file(folder_ / "VXH_Patch.7z"), content);
}

// The job's thread is one of the process's daemon threads, so the end of the program knows it is
// still running and does not tear the process down under it.
TEST_F(GameFilesTest, TheJobsThreadIsADaemonThreadOfTheProcess) {
    server_.serve_file("/recuperer_fichier/VXH_Patch.7z", "archive bytes");
    server_.start();
    ScopedEnv api("VXH_API_URL", server_.url("/"));
    // inside is set once, on the first callback. Every callback then blocks on go_on, which keeps
    // the job's thread alive while the count is checked.
    std::promise<void> inside;
    std::promise<void> go_on;
    std::shared_future<void> go_on_future = go_on.get_future().share();
    std::once_flag first;
    auto job =
        vxh::Downloader().get_game_files(sub_, "VXH_Patch.7z", [&](double, const std::string&, vxh::ProgressFlags) {
            std::call_once(first, [&] { inside.set_value(); });
            go_on_future.wait();
        });
    ASSERT_NE(job, nullptr);
    inside.get_future().wait();
    // Exactly one daemon thread, the job's, is running while it is held.
    EXPECT_EQ(vxh::daemon_threads_running(), 1);
    go_on.set_value();
    // After the thread is released, polls for up to about 30 s for the count to fall to zero.
    for (int i = 0; i < 3000 && vxh::daemon_threads_running() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(vxh::daemon_threads_running(), 0);
}

// The window's callback may throw on the job's thread, where nothing of the caller's can catch it:
// the failure is logged (the job's one final report included) and the process goes on.
TEST_F(GameFilesTest, AFailureOnTheJobsThreadIsLoggedNotFatal) {
    server_.serve_file("/recuperer_fichier/VXH_Patch.7z", "archive bytes");
    server_.start();
    ScopedEnv api("VXH_API_URL", server_.url("/"));
    // The threadsafe style re-runs the test binary for the child, so the child builds its own
    // fixture, server and folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LogCapture logs;
            // This child process makes its own folder (its name holds its own seed) and never reaches TearDown.
            const auto leave = [this](int code) {
                fs::remove_all(folder_);
                std::_Exit(code);
            };
            auto job = vxh::Downloader().get_game_files(
                sub_, "VXH_Patch.7z",
                [](double, const std::string&, vxh::ProgressFlags) { throw std::runtime_error("the window is gone"); });
            for (int i = 0; i < 1000; ++i) {
                // Polls the logs for up to about 10 s. Exit code 0 means the expected error record
                // appeared; 3 means it never did. Only code 0 passes.
                for (const LogRecord& r : logs.records()) {
                    if (r.level == level::err &&
                        r.message == "Error in the download's final report: the window is gone") {
                        leave(0);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            leave(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// ----------------------------------------------------------------------------------------------
// launch_the_game

class LaunchGameTest : public ::testing::Test {
protected:
    // A stand-in for the open action that records the path it was given.
    void SetUp() override {
        // The script writes its first argument to a temporary file and then renames it, so
        // wait_for_record never reads a half-written record.
        vxh::test::write_file(opener_, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record_.string() + ".tmp'\nmv '" +
                                           record_.string() + ".tmp' '" + record_.string() + "'\n");
        // owner_all includes execute permission, so the script can be run as the open command.
        fs::permissions(opener_, fs::perms::owner_all);
    }
    // Polls for up to about 10 s and returns a marker text if the opener never ran.
    std::string wait_for_record() const {
        for (int i = 0; i < 1000 && !fs::exists(record_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fs::exists(record_) ? vxh::test::read_file(record_) : std::string("<not started>");
    }

    TempDir dir_;
    fs::path opener_ = dir_.path() / "opener";
    fs::path record_ = dir_.path() / "record";
    ScopedEnv open_command_{"VXH_OPEN_COMMAND", opener_.string()};
    // The install folder's name holds a space, a semicolon and "$(x)". The record must equal the
    // exact path, so any re-parsing of it would show up as a mismatch.
    std::string install_ = dir_.str("My Games; $(x)");
    // The executable launch_the_game looks for under the install folder.
    fs::path exe_ = fs::path(install_) / "Vexhollow" / "GameMain" / "VXH" / "Game.exe";
};

TEST_F(LaunchGameTest, StartsTheExecutableOfTheInstallFolder) {
    vxh::test::write_file(exe_, "#!/bin/sh\n");
    CoutCapture out;
    EXPECT_TRUE(vxh::LaunchGame().launch_the_game(install_));
    EXPECT_THAT(out.lines(), ElementsAre("\U0001f3ae Game launched successfully!"));
    EXPECT_EQ(wait_for_record(), exe_.string());
}

TEST_F(LaunchGameTest, MissingExecutableStartsNothing) {
    CoutCapture out;
    EXPECT_FALSE(vxh::LaunchGame().launch_the_game(install_));
    EXPECT_THAT(out.lines(), ElementsAre("\u274c Game executable not found: " + exe_.string()));
    // Gives a wrongly started opener time to write its record before the check that none exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LaunchGameTest, OpenActionUnavailable) {
    vxh::test::write_file(exe_, "#!/bin/sh\n");
    // Points the open command at a file that does not exist; the failure text must carry the
    // system's message.
    ScopedEnv missing("VXH_OPEN_COMMAND", dir_.str("no-opener"));
    CoutCapture out;
    EXPECT_FALSE(vxh::LaunchGame().launch_the_game(install_));
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_THAT(out.lines()[0], StartsWith("\u26a0\ufe0f Failed to launch the game: "));
    EXPECT_THAT(out.lines()[0], HasSubstr("No such file or directory"));
}

// ----------------------------------------------------------------------------------------------
// UpdateGame::update

TEST_F(SystemTest, UpdateStopsWhenTheStatusIsNotOk) {
    // Registered with one slash: UpdateGame asks for "/status", unlike network_check.
    api_.reply("/status", Reply{503, "", {}});
    CoutCapture out;
    EXPECT_EQ(vxh::UpdateGame(std::chrono::milliseconds(0)).update(home_.str()), std::nullopt);
    EXPECT_THAT(out.lines(), ElementsAre(std::string("\u231b") + vxh::WARNING + "Connecting to the API..." + vxh::ENDC,
                                         "Impossible de ce connecter \u00e0 l'api"));
    // Nothing after the failed status request is asked for.
    EXPECT_THAT(api_.paths(), ElementsAre("/status"));
}

TEST_F(SystemTest, UpdateTreatsEqualVersionsAndErrorsAsUpToDate) {
    struct Case {
        const char* name;
        std::string data_file;
    };
    api_.reply("/status", json{{"status", "ok"}});
    api_.reply("/info", json{{"game_version", "1.0.0"}});
    // A version check that fails, here because of a broken data file, is handled like equal
    // versions: the result is false and the game folder is kept.
    for (const Case& c : {Case{"same_version", R"({"launch-data": {"your_game_version": "1.0.0"}})"},
                          Case{"version_check_error", "{broken"}}) {
        SCOPED_TRACE(c.name);
        write_data_file(c.data_file);
        fs::create_directories(home_.path() / "Vexhollow" / "GameMain");
        CoutCapture out;
        EXPECT_EQ(vxh::UpdateGame(std::chrono::milliseconds(0)).update(home_.str()), false);
        EXPECT_EQ(out.lines().back(),
                  std::string("\u2705 ") + vxh::WARNING + "Aucune mise \u00e0 jour de disponible." + vxh::ENDC);
        EXPECT_TRUE(fs::exists(home_.path() / "Vexhollow" / "GameMain"));
    }
}

// Another launcher installing in the same game folder would find it deleted under it.
TEST_F(SystemTest, UpdateDeletesNothingWhileAnotherLauncherHoldsTheGameFolder) {
    api_.reply("/status", json{{"status", "ok"}});
    api_.reply("/info", json{{"game_version", "2.0.0"}});
    write_data_file(R"({"launch-data": {"your_game_version": "1.0.0"}})");
    vxh::test::write_file(home_.path() / "Vexhollow" / "GameMain" / "VXH" / "Game.exe", "game");
    // Holds the game folder lock as another launcher would. The lock stays held until the test
    // ends.
    std::optional<vxh::FileLock> other = vxh::GameInstall::lock_game_folder(home_.str());
    ASSERT_TRUE(other.has_value());
    CoutCapture out;
    EXPECT_EQ(vxh::UpdateGame(std::chrono::milliseconds(0), std::chrono::milliseconds(0)).update(home_.str()),
              std::nullopt);
    EXPECT_EQ(out.lines().back(),
              "\u274c Another installation of the game is running in '" + (home_.path() / "Vexhollow").string() + "'.");
    // The update ends with the message about another installation, and the game file is left
    // untouched.
    EXPECT_EQ(vxh::test::read_file(home_.path() / "Vexhollow" / "GameMain" / "VXH" / "Game.exe"), "game");
}

// Out of date: the game folder goes, and the download operation installs the server's game anew.
TEST(UpdateGameTest, OutOfDateGameIsReplaced) {
    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    ScopedPlatform platform("Linux");
    vxh::demo::DemoOptions options;
    options.game_version = "2.0.0";
    options.archive_path = home.str("served.7z");
    // The demo server serves a 64 KiB archive built by the demo support code, announcing version
    // 2.0.0.
    vxh::demo::write_demo_archive(options.archive_path, 64 * 1024);
    vxh::test::TestServer server;
    vxh::demo::add_demo_routes(server.server(), options);
    server.start();
    ScopedEnv api("VXH_API_URL", server.url("/"));

    const std::string install = home.str("games");
    // A file the replaced installation must no longer contain.
    vxh::test::write_file(fs::path(install) / "Vexhollow" / "GameMain" / "VXH" / "old.txt", "old");
    vxh::test::write_file(home.path() / ".LauncherVexhollow" / "Local" / "data.json",
                          R"({"launch-data": {"path": "x", "your_game_version": "1.0.0", "game_status": 1}})");
    CoutCapture out;
    EXPECT_EQ(vxh::UpdateGame(std::chrono::milliseconds(0), std::chrono::milliseconds(0)).update(install),
              std::nullopt);

    const fs::path vxh_folder = fs::path(install) / "Vexhollow" / "GameMain" / "VXH";
    EXPECT_TRUE(fs::is_regular_file(vxh_folder / "Game.exe"));
    EXPECT_FALSE(fs::exists(vxh_folder / "old.txt"));
    // The downloaded archive is removed after a successful install.
    EXPECT_FALSE(fs::exists(fs::path(install) / "Vexhollow" / "VXH_Patch.7z"));
    const json stored =
        json::parse(vxh::test::read_file(home.path() / ".LauncherVexhollow" / "Local" / "data.json"))["launch-data"];
    // The stored version becomes the server's, and game_status is set to 3.
    EXPECT_EQ(stored["your_game_version"], "2.0.0");
    EXPECT_EQ(stored["game_status"], 3);
    const std::vector<std::string> lines = out.lines();
    const std::vector<std::string> expected_start = {
        std::string("\u231b") + vxh::WARNING + "Connecting to the API..." + vxh::ENDC,
        std::string("\u231b ") + vxh::WARNING + "Recheche de mise \u00e0 jours..." + vxh::ENDC,
        std::string("\u2705 ") + vxh::OKGREEN + "Mise \u00e0 jours disponible." + vxh::ENDC,
        std::string("\u231b ") + vxh::WARNING + "Installation de mise \u00e0 jours..." + vxh::ENDC,
    };
    ASSERT_GE(lines.size(), expected_start.size());
    // Only the first four lines are fixed; later progress lines vary, so only the completion line
    // is looked for.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected_start);
    EXPECT_THAT(lines, ::testing::Contains("Download completed successfully."));
}

// The download operation on an archive whose filler fails its checksum: nothing is put in place
// or recorded, and the archive stays for a look.
TEST(DownloadGameTest, ADamagedArchiveIsNotInstalled) {
    TempDir home;
    ScopedEnv home_env("HOME", home.str());
    vxh::demo::DemoOptions options;
    options.archive_path = home.str("served.7z");
    vxh::demo::write_demo_archive(options.archive_path, 64 * 1024);
    // Reads the whole archive back so that one byte can be altered and the file rewritten.
    std::string bytes = vxh::test::read_file(options.archive_path);
    bytes[bytes.size() / 2] ^= 0x5A; // inside the stored filler
    vxh::test::write_file(options.archive_path, bytes);
    vxh::test::TestServer server;
    vxh::demo::add_demo_routes(server.server(), options);
    server.start();
    ScopedEnv api("VXH_API_URL", server.url("/"));

    const std::string install = home.str("games");
    const fs::path data_file = home.path() / ".LauncherVexhollow" / "Local" / "data.json";
    const std::string data_before = R"({"launch-data": {"path": "x", "your_game_version": null, "game_status": 0}})";
    vxh::test::write_file(data_file, data_before);
    CoutCapture out;
    // download_game gives false. The archive is kept, nothing is extracted, and the data file
    // stays byte for byte as before.
    EXPECT_FALSE(vxh::Downloader().download_game(install));

    const fs::path game = fs::path(install) / "Vexhollow";
    EXPECT_FALSE(fs::exists(game / "GameMain"));
    EXPECT_TRUE(fs::exists(game / "VXH_Patch.7z"));
    EXPECT_EQ(vxh::test::read_file(data_file), data_before);
    EXPECT_THAT(out.lines(), ::testing::Contains(StartsWith("\u274c Error extracting .7z file: ")));
    // str() covers the whole captured output, so the checksum message is found whichever line it
    // is on.
    EXPECT_THAT(out.str(), HasSubstr("bad CRC"));
}

} // namespace
