/*
 * Checks the launcher's command-line handling in two ways: a table of argument lists fed straight
 * to parse_command_line, and the built launcher program run as a child process. Each table row
 * either lets the run go on, with or without debug, or stops it with a status and a message on one
 * stream. The process tests give the child a fresh temporary home and working directory. They then
 * wait for an exit status or for a given stderr line, and some send SIGINT to end a run that would
 * otherwise keep going.
 */
#include "app/command_line.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>

namespace {

using vxh::app::parse_command_line;
namespace fs = std::filesystem;

// One table row; exit_code, out_part and err_part are only checked when goes_on is false, since a
// run that goes on is checked for debug and empty output instead.
struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;        // 0 with args for a run that goes on
    bool goes_on;         // args present
    bool debug;           // when it goes on
    const char* out_part; // expected in stdout ("" for nothing)
    const char* err_part; // expected in stderr ("" for nothing)
};
// Lets gtest print a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Every stopped run must begin its chosen stream with this exact line, help on stdout and errors
// on stderr alike.
const char* const kUsage = "usage: vxh_launcher [-h] [--debug]\n";

// Prefix rows show abbreviation: "--d" and "--deb" select --debug, while "--h" and "--he" select
// help. Rows after "--" show that the separator turns every later word, even "--debug", into an
// unknown argument.
const Case kCases[] = {
    {"no_arguments", {}, 0, true, false, "", ""},
    {"debug", {"--debug"}, 0, true, true, "", ""},
    {"prefix_deb", {"--deb"}, 0, true, true, "", ""},
    {"prefix_d", {"--d"}, 0, true, true, "", ""},
    {"debug_twice", {"--debug", "--debug"}, 0, true, true, "", ""},
    {"separator_alone", {"--"}, 0, true, false, "", ""},
    {"short_help", {"-h"}, 0, false, false, "Enable debug mode (default: False)", ""},
    {"long_help", {"--help"}, 0, false, false, "VXH Launcher", ""},
    {"prefix_he", {"--he"}, 0, false, false, "-h, --help", ""},
    {"prefix_h", {"--h"}, 0, false, false, "-h, --help", ""},
    // Help acts when it is reached; the unknown words would only be reported at the end.
    {"help_after_unknown", {"--verbose", "-h"}, 0, false, false, "VXH Launcher", ""},
    {"unknown_long", {"--verbose"}, 2, false, false, "", "vxh_launcher: error: unrecognized arguments: --verbose\n"},
    {"unknown_short", {"-x"}, 2, false, false, "", "error: unrecognized arguments: -x\n"},
    {"bare_word", {"play"}, 2, false, false, "", "error: unrecognized arguments: play\n"},
    {"dash_alone", {"-"}, 2, false, false, "", "error: unrecognized arguments: -\n"},
    {"all_unknowns_named", {"a", "--debug", "-x"}, 2, false, false, "", "unrecognized arguments: a -x\n"},
    {"word_after_separator", {"--", "--debug"}, 2, false, false, "", "unrecognized arguments: --debug\n"},
    {"single_dash_long", {"-debug"}, 2, false, false, "", "unrecognized arguments: -debug\n"},
    {"debug_with_value",
     {"--debug=1"},
     2,
     false,
     false,
     "",
     "error: argument --debug: ignored explicit argument '1'\n"},
    {"prefix_with_value", {"--de=yes"}, 2, false, false, "", "argument --debug: ignored explicit argument 'yes'\n"},
    {"help_with_value", {"-hx"}, 2, false, false, "", "argument -h/--help: ignored explicit argument 'x'\n"},
    {"unknown_with_value", {"--verbose=1"}, 2, false, false, "", "unrecognized arguments: --verbose=1\n"},
};

class CommandLine : public ::testing::TestWithParam<Case> {};

// argv[0] is a full path, yet the expected error text reads "vxh_launcher: error:", so the printed
// program name carries no directory.
TEST_P(CommandLine, ParsesLikeTheStandardParser) {
    const Case& c = GetParam();
    std::vector<std::string> argv{"/opt/vxh/vxh_launcher"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    const auto result = parse_command_line(argv);

    // ASSERT stops the test here, so a row whose result has no args never reaches the dereference
    // of args below.
    ASSERT_EQ(result.args.has_value(), c.goes_on);
    if (c.goes_on) {
        EXPECT_EQ(result.args->debug, c.debug);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        return;
    }
    EXPECT_EQ(result.exit_code, c.exit_code);
    if (c.exit_code == 0) {
        EXPECT_EQ(result.err, "");
        // rfind with position 0 can only match at the start, so this passes only when the output
        // begins with the usage line.
        EXPECT_EQ(result.out.rfind(kUsage, 0), 0u) << result.out;
        EXPECT_NE(result.out.find(c.out_part), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(kUsage, 0), 0u) << result.err;
        // Every error row gives a non-empty err_part; an empty one would match at position 0 and
        // check nothing.
        EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
    }
}

// Test names come from each row's name, so names must stay unique and contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the whole help text, including its blank lines and column layout, which the table only
// checks in part.
TEST(CommandLineHelp, NamesTheDescriptionBothSwitchesAndTheirHelp) {
    const auto result = parse_command_line({"vxh_launcher", "-h"});
    EXPECT_EQ(result.out, "usage: vxh_launcher [-h] [--debug]\n"
                          "\n"
                          "VXH Launcher\n"
                          "\n"
                          "options:\n"
                          "  -h, --help  show this help message and exit\n"
                          "  --debug     Enable debug mode (default: False)\n");
}

// The launcher program itself, built beside the test programs.
fs::path launcher_binary() {
    // Linux-only: the test program's own path picks the launcher, e.g. build/tests/x gives
    // build/app/vxh_launcher.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "app" / "vxh_launcher";
}

class LauncherProcess : public ::testing::Test {
protected:
    void SetUp() override {
        binary_ = launcher_binary();
        // A skip in SetUp also skips the test body, so a build without the launcher reports skips,
        // not failures.
        if (!fs::exists(binary_)) {
            GTEST_SKIP() << "launcher program not built: " << binary_;
        }
        fs::create_directories(home());
        fs::create_directories(cwd());
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path cwd() const { return dir_.path() / "work"; }

    // HOME and the working directory point into the temporary tree, so the child's files land
    // where the tests look; QT_QPA_PLATFORM=offscreen lets windows open without a display.
    std::unique_ptr<vxh::test::ChildProcess> start(const std::vector<std::string>& args) {
        return std::make_unique<vxh::test::ChildProcess>(binary_.string(), args,
                                                         std::map<std::string, std::optional<std::string>>{
                                                             {"HOME", home().string()},
                                                             {"QT_QPA_PLATFORM", "offscreen"},
                                                             {"VXH_API_URL", "http://127.0.0.1:9/"},
                                                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                         },
                                                         cwd().string());
    }

    fs::path data_file() const { return home() / ".LauncherVexhollow" / "Local" / "data.json"; }

    // The temporary directory owns the home and work trees for the length of one test.
    vxh::test::TempDir dir_;
    fs::path binary_;
};

// Status 2 with exactly the usage and error lines, an empty home and no log.txt show the command
// line is checked before logging or any window.
TEST_F(LauncherProcess, RejectedCommandLineEndsWithStatusTwoBeforeLoggingOrAnyWindow) {
    auto child = start({"--verbose"});
    ASSERT_EQ(child->wait(std::chrono::seconds(20)), 2);
    EXPECT_EQ(child->out(), "");
    EXPECT_EQ(child->err(), "usage: vxh_launcher [-h] [--debug]\n"
                            "vxh_launcher: error: unrecognized arguments: --verbose\n");
    EXPECT_FALSE(fs::exists(cwd() / "log.txt"));
    EXPECT_TRUE(fs::is_empty(home())) << "nothing is created before the windows";
}

TEST_F(LauncherProcess, HelpGoesToStandardOutputWithStatusZero) {
    auto child = start({"-h"});
    ASSERT_EQ(child->wait(std::chrono::seconds(20)), 0);
    EXPECT_NE(child->out().find("Enable debug mode (default: False)"), std::string::npos) << child->out();
    EXPECT_EQ(child->err(), "");
    EXPECT_FALSE(fs::exists(cwd() / "log.txt"));
}

// With --debug the log goes to the standard error stream; the data file line comes after the
// logging set-up. A keyboard interrupt then ends the run with status 1 and is not logged.
TEST_F(LauncherProcess, DebugRunLogsMissingDataFileAndEndsOnInterrupt) {
    // An abbreviation, so the prefix rule is also checked in the real program.
    auto child = start({"--deb"});
    ASSERT_TRUE(
        child->wait_for_stderr("data.json not found yet \u2014 will be created later.\n", std::chrono::seconds(20)))
        << child->err();
    EXPECT_NE(child->err().find(" - DEBUG - root - data.json not found yet"), std::string::npos) << child->err();
    // The missing file is only logged; the run must not create it.
    EXPECT_FALSE(fs::exists(data_file())) << "the entry point creates no data file";

    // The interrupt is sent only once the data-file line shows start-up passed logging set-up.
    child->signal(SIGINT);
    ASSERT_EQ(child->wait(std::chrono::seconds(20)), 1);
    EXPECT_NE(child->err().find("KeyboardInterrupt\n"), std::string::npos) << child->err();
    // No CRITICAL line means the interrupt was not logged, though the trace still names
    // KeyboardInterrupt.
    EXPECT_EQ(child->err().find("CRITICAL"), std::string::npos) << child->err();
    EXPECT_FALSE(fs::exists(cwd() / "log.txt"));
}

// An error nobody catches during start-up (here the log file cannot be opened) is reported on
// the standard error stream, since logging is not set up, and ends the run with status 1.
TEST_F(LauncherProcess, AnUnhandledStartUpErrorEndsWithStatusOne) {
    // A directory named log.txt makes opening the log file fail.
    fs::create_directories(cwd() / "log.txt");
    auto child = start({});
    ASSERT_EQ(child->wait(std::chrono::seconds(20)), 1);
    // The message must start the stream, since nothing is logged before it.
    EXPECT_EQ(child->err().rfind("Unhandled exception\n", 0), 0u) << child->err();
    EXPECT_NE(child->err().find("log.txt"), std::string::npos) << child->err();
}

TEST_F(LauncherProcess, DebugRunLogsUnreadableDataFileAsEmptyObject) {
    // A file that is not valid JSON is read as an empty object, logged as {} below.
    vxh::test::write_file(data_file(), "{ not json");
    auto child = start({"--debug"});
    ASSERT_TRUE(child->wait_for_stderr(" - DEBUG - root - {}\n", std::chrono::seconds(20))) << child->err();
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(std::chrono::seconds(20)), 1);
}

TEST_F(LauncherProcess, DebugRunLogsTheDataFileOnOneLine) {
    // Only the object under "launch-data" is logged, written compactly with no spaces, in the
    // order of the file.
    vxh::test::write_file(data_file(), R"({"launch-data": {"path": "/games", "game_status": 3}})");
    auto child = start({"--debug"});
    ASSERT_TRUE(child->wait_for_stderr(R"( - DEBUG - root - {"path":"/games","game_status":3})"
                                       "\n",
                                       std::chrono::seconds(20)))
        << child->err();
    child->signal(SIGINT);
    EXPECT_EQ(child->wait(std::chrono::seconds(20)), 1);
}

} // namespace
