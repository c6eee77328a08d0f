/*
 * Tests the launching helpers: open_command, open_with_shell, open_url and shell_open hand one
 * text to an opener program, and start_detached runs a program with an argument list without
 * keeping it as a child. A generated shell script stands in for each program. The script writes
 * its arguments NUL-terminated to a temporary file and then renames it to the record path, so a
 * record that exists is complete, and wait_for_record polls for it. ShellOpenTest points
 * VXH_OPEN_COMMAND at the script. StartDetachedTest names programs by path or puts them on PATH,
 * and checks failures against std::system_error codes.
 */
#include "platform/shell_open.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vxh::test::ScopedEnv;
using vxh::test::TempDir;

// Wraps s for the generated script: each embedded quote becomes '\'' (close, escaped quote,
// reopen), so a'b turns into 'a'\''b' and stays one word.
std::string single_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A program that records its arguments (NUL-separated) and its parent's process id, then ends.
fs::path make_recorder(const fs::path& script, const fs::path& record) {
    // printf '%s\0' ends every argument, empty ones included, with a NUL. The parent's id goes to
    // a separate ".ppid" file. The mv comes last, because a rename within one filesystem is
    // atomic, so the record appears only when complete.
    vxh::test::write_file(script, "#!/bin/sh\n"
                                  "printf '%s\\0' \"$@\" > " +
                                      single_quoted(record.string() + ".tmp") + "\nprintf '%s' \"$PPID\" > " +
                                      single_quoted(record.string() + ".ppid") + "\nmv " +
                                      single_quoted(record.string() + ".tmp") + " " + single_quoted(record.string()) +
                                      "\n");
    // owner_all sets read, write and execute for the owner, so the script can be run directly.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// The recorded arguments, once the detached program has written them.
std::vector<std::string> wait_for_record(const fs::path& record) {
    // Polls at most 1000 times 10 ms, about ten seconds, for the detached program.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(record)) {
        ADD_FAILURE() << "the program was not started: " << record;
        return {};
    }
    std::string data = vxh::test::read_file(record);
    std::vector<std::string> args;
    std::size_t start = 0;
    // Splits at each NUL; since every argument ends with one, nothing follows the last. For
    // example, "a b\0\0" yields {"a b", ""}, and an empty file yields no arguments.
    for (std::size_t nul = data.find('\0'); nul != std::string::npos; nul = data.find('\0', start)) {
        args.push_back(data.substr(start, nul - start));
        start = nul + 1;
    }
    return args;
}

class ShellOpenTest : public ::testing::Test {
protected:
    TempDir dir_;
    // Members initialize in declaration order: the folder first, then the record path, then the
    // script written into it, and only then the variable pointing at that script.
    fs::path record_ = dir_.path() / "record";
    fs::path recorder_ = make_recorder(dir_.path() / "recorder.sh", record_);
    ScopedEnv open_command_{"VXH_OPEN_COMMAND", recorder_.string()};
};

TEST_F(ShellOpenTest, OpenCommandDefaultsToXdgOpen) {
    // An unset variable and an empty one both fall back to xdg-open.
    ScopedEnv unset("VXH_OPEN_COMMAND", std::nullopt);
    EXPECT_EQ(vxh::open_command(), "xdg-open");
    ScopedEnv empty("VXH_OPEN_COMMAND", "");
    EXPECT_EQ(vxh::open_command(), "xdg-open");
}

struct ArgumentCase {
    const char* name;
    std::string text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ArgumentCase& c, std::ostream* out) {
    *out << c.name;
}

class ShellOpenArgumentTest : public ShellOpenTest, public ::testing::WithParamInterface<ArgumentCase> {};

// Whatever the text holds, the program gets it as its one argument, and no shell ever sees it.
TEST_P(ShellOpenArgumentTest, ReachesTheProgramUnchanged) {
    const std::string text = GetParam().text;
    // ASSERT stops here if the start failed, so no ten-second wait is spent on a record that
    // cannot appear.
    ASSERT_TRUE(vxh::open_with_shell(text));
    // A vector of exactly one element shows the text was neither split nor altered. If any shell
    // read the metacharacters case, its touch commands would create files named pwned, which the
    // next line checks for in dir_.
    EXPECT_EQ(wait_for_record(record_), std::vector<std::string>{text});
    EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
}

TEST_P(ShellOpenArgumentTest, ReachesTheBrowserUnchanged) {
    const std::string text = GetParam().text;
    ASSERT_TRUE(vxh::open_url(text));
    EXPECT_EQ(wait_for_record(record_), std::vector<std::string>{text});
    EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
}

// leading_dash and line_break cover texts that a program could take as an option or a shell as a
// second command. The other cases add spaces, quotes, shell syntax, non-ASCII bytes and a query
// string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellOpenArgumentTest,
    ::testing::Values(ArgumentCase{"plain", "/opt/Vexhollow/GameMain/VXH/Game.exe"},
                      ArgumentCase{"spaces", "/home/a user/My Games/Vexhollow/GameMain/VXH/Game.exe"},
                      ArgumentCase{
                          "metacharacters",
                          "/tmp/x; touch pwned & $(touch pwned) `touch pwned` | > < * ? ' \" \\ #!~{a,b}/Game.exe"},
                      ArgumentCase{"leading_dash", "--help"}, ArgumentCase{"line_break", "a\nb"},
                      ArgumentCase{"non_ascii", "/srv/jeux/\xc3\xa9t\xc3\xa9 \xe2\x9c\x85/Game.exe"},
                      ArgumentCase{"url_with_query", "https://vexhollow.example/?a=1&b=$(id)#top"}),
    [](const auto& info) { return std::string(info.param.name); });

// An opener that cannot be run makes open_with_shell and open_url return false, while shell_open
// throws std::system_error.
TEST_F(ShellOpenTest, MissingOpenerIsReportedNotThrown) {
    ScopedEnv missing("VXH_OPEN_COMMAND", (dir_.path() / "no-such-opener").string());
    EXPECT_FALSE(vxh::open_with_shell("/x/Game.exe"));
    EXPECT_FALSE(vxh::open_url("https://vexhollow.example/"));
    EXPECT_THROW(vxh::shell_open("/x/Game.exe"), std::system_error);
}

class StartDetachedTest : public ::testing::Test {
protected:
    TempDir dir_;
    fs::path bin_ = dir_.path() / "bin with space";
    fs::path record_ = dir_.path() / "record";
};

TEST_F(StartDetachedTest, FindsABareNameOnPathAndPassesTheArguments) {
    fs::create_directories(bin_);
    make_recorder(bin_ / "LauncherUpdateHelper.exe", record_);
    // The lookup must pass over a PATH entry that does not exist and find the program in a folder
    // whose name has a space.
    ScopedEnv path("PATH", "/nonexistent:" + bin_.string() + ":/usr/bin:/bin");
    vxh::start_detached("LauncherUpdateHelper.exe", {"0.3.4"});
    EXPECT_EQ(wait_for_record(record_), std::vector<std::string>{"0.3.4"});
}

TEST_F(StartDetachedTest, LeavesNoChildBehind) {
    make_recorder(dir_.path() / "helper", record_);
    // An empty argument must arrive as its own argument rather than vanish.
    vxh::start_detached((dir_.path() / "helper").string(), {"a b", ""});
    EXPECT_EQ(wait_for_record(record_), (std::vector<std::string>{"a b", ""}));
    // The program is not our child, and the go-between has been reaped.
    EXPECT_NE(std::stol(vxh::test::read_file(record_.string() + ".ppid")), static_cast<long>(getpid()));
    // errno is cleared first, so an ECHILD afterwards comes from this waitpid. A result of -1 with
    // ECHILD means this process has no children left to reap.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The started program gets the standard streams and nothing else of ours: a descriptor we left
// inheritable (a log file, a socket opened by a library) must not reach the game or the browser.
TEST_F(StartDetachedTest, PassesNoOtherOpenDescriptor) {
    const fs::path program = dir_.path() / "list-fds";
    // The script lists its own open descriptors through /proc/$$/fd.
    vxh::test::write_file(program, "#!/bin/sh\nls /proc/$$/fd > " + single_quoted(record_.string() + ".tmp") + "\nmv " +
                                       single_quoted(record_.string() + ".tmp") + " " +
                                       single_quoted(record_.string()) + "\n");
    fs::permissions(program, fs::perms::owner_all);
    // F_DUPFD copies standard output to the lowest free descriptor at 100 or above, and the copy
    // does not carry close-on-exec.
    const int inheritable = fcntl(STDOUT_FILENO, F_DUPFD, 100); // no close-on-exec
    ASSERT_GE(inheritable, 100);
    vxh::start_detached(program.string(), {});
    for (int i = 0; i < 1000 && !fs::exists(record_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The copy is closed only after the program has run, so it was open the whole time the program
    // could have inherited it.
    close(inheritable);
    ASSERT_TRUE(fs::exists(record_)) << "the program was not started";
    std::istringstream listed(vxh::test::read_file(record_));
    std::vector<int> fds;
    for (int fd; listed >> fd;) {
        fds.push_back(fd);
    }
    EXPECT_THAT(fds, ::testing::IsSupersetOf({0, 1, 2}));
    EXPECT_THAT(fds, ::testing::Not(::testing::Contains(inheritable)));
}

struct FailureCase {
    const char* name;
    int expected_errno;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class StartDetachedFailureTest : public StartDetachedTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartDetachedFailureTest, Throws) {
    fs::create_directories(bin_);
    std::string program = "LauncherUpdateHelper.exe";
    // The EACCES case writes a script without the execute bit. When access still reports it
    // executable, as it can for a privileged user, the expected error cannot occur and the test is
    // skipped.
    if (GetParam().expected_errno == EACCES) {
        vxh::test::write_file(bin_ / program, "#!/bin/sh\n");
        fs::permissions(bin_ / program, fs::perms::owner_read | fs::perms::owner_write);
        if (access((bin_ / program).c_str(), X_OK) == 0) {
            GTEST_SKIP() << "running with rights that ignore the execute bit";
        }
    }
    // PATH holds only bin_, so not_found finds nothing there and reports ENOENT. The error text
    // must also name the program.
    ScopedEnv path("PATH", bin_.string());
    try {
        vxh::start_detached(program, {"0.3.4"});
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), GetParam().expected_errno) << e.what();
        EXPECT_NE(std::string(e.what()).find(program), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartDetachedFailureTest,
                         ::testing::Values(FailureCase{"not_found", ENOENT}, FailureCase{"not_executable", EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartDetachedTest, EmptyProgramNameThrows) {
    // An empty program name is reported as std::system_error, like the other start failures.
    EXPECT_THROW(vxh::start_detached("", {}), std::system_error);
}

} // namespace
