/*
 * Tests vxh::configure_logging, which sends spdlog output either to log.txt in the working
 * directory (info and above, appended) or to standard error (every level, with the logger name
 * "root"). Each case runs in a forked child through run_child, so the once-per-process set-up
 * starts fresh. Lines are matched by regex as "date time,millis - LEVEL - message". The tests also
 * check that a second call changes nothing, that an unopenable log file makes the call throw, and
 * that lines are in the file before an abort.
 */
#include "Class/common.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using vxh::test::read_file;
using vxh::test::TempDir;

// The logging set-up is once per process, so each case runs it in a forked child with its own
// working directory and its standard error stream sent to a file. Returns the child's exit code.
int run_child(const fs::path& cwd, const fs::path& stderr_file, const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, standard error goes to a truncated file and the working directory changes.
        // It exits with 90 if that set-up fails, 91 if the body throws, and 0 otherwise.
        const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0 || ::chdir(cwd.c_str()) != 0)
            _exit(90);
        try {
            body();
        } catch (...) {
            _exit(91);
        }
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // A death by signal is reported as 128 plus the signal, so SIGABRT gives 128 + 6 = 134. -1
    // means fork or wait failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The debug line appears only in debug mode, which is what tells the two modes' level filters
// apart.
void log_every_level(const std::string& tag) {
    spdlog::debug("debug {}", tag);
    spdlog::info("info {}", tag);
    spdlog::warn("warning {}", tag);
    spdlog::error("error {}", tag);
    spdlog::critical("critical {}", tag);
}

// Four-digit year, two-digit date and time fields, and a comma before three millisecond digits.
const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";

class ConfigureLogging : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path err = tmp.path() / "stderr.txt";
};

// Two runs in "one" each add four lines with debug dropped, so the file holds eight in order. A
// run in "two" with no argument writes its own log.txt there, showing that file mode is the
// default.
TEST_F(ConfigureLogging, FileModeAppendsInfoAndAboveToLogTxtInTheWorkingDirectory) {
    fs::create_directories(tmp.path() / "one");
    fs::create_directories(tmp.path() / "two");
    for (const char* run : {"first", "second"}) {
        ASSERT_EQ(run_child(tmp.path() / "one", err,
                            [&] {
                                vxh::configure_logging(false);
                                log_every_level(run);
                            }),
                  0);
    }
    ASSERT_EQ(run_child(tmp.path() / "two", err,
                        [] {
                            vxh::configure_logging();
                            spdlog::info("elsewhere");
                        }),
              0);

    const std::string line = stamp + R"( - (\w+) - (\w+) (\w+)\n)";
    const std::regex expected("^" + line + line + line + line + line + line + line + line + "$");
    const std::string text = read_file(tmp.path() / "one/log.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, expected)) << text;
    const char* levels[] = {"INFO", "WARNING", "ERROR", "CRITICAL"};
    const char* words[] = {"info", "warning", "error", "critical"};
    // Each line has three groups: 3i+1 is the level, 3i+2 the word and 3i+3 the run tag. For
    // example, i = 5 expects WARNING, "warning" and "second".
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(m[3 * i + 1], levels[i % 4]);
        EXPECT_EQ(m[3 * i + 2], words[i % 4]);
        EXPECT_EQ(m[3 * i + 3], i < 4 ? "first" : "second");
    }
    EXPECT_TRUE(std::regex_match(read_file(tmp.path() / "two/log.txt"), std::regex(stamp + " - INFO - elsewhere\n")));
    EXPECT_EQ(read_file(err), "");
}

TEST_F(ConfigureLogging, DebugModeWritesEveryLevelWithTheLoggerNameToStderr) {
    ASSERT_EQ(run_child(tmp.path(), err,
                        [] {
                            vxh::configure_logging(true);
                            log_every_level("x");
                        }),
              0);
    const std::string line = stamp + R"( - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - root - \w+ x\n)";
    const std::string text = read_file(err);
    EXPECT_TRUE(std::regex_match(text, std::regex(line + line + line + line + line))) << text;
    EXPECT_NE(text.find(" - DEBUG - root - debug x\n"), std::string::npos);
    EXPECT_NE(text.find(" - CRITICAL - root - critical x\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.path() / "log.txt"));
}

// Whichever mode the first call sets stays. Debug first keeps standard error and no log.txt; file
// first keeps the file and drops debug lines.
TEST_F(ConfigureLogging, SecondCallHasNoEffect) {
    ASSERT_EQ(run_child(tmp.path(), err,
                        [] {
                            vxh::configure_logging(true);
                            vxh::configure_logging(false);
                            spdlog::debug("still debug");
                        }),
              0);
    EXPECT_NE(read_file(err).find(" - DEBUG - root - still debug\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp.path() / "log.txt"));

    ASSERT_EQ(run_child(tmp.path(), err,
                        [] {
                            vxh::configure_logging(false);
                            vxh::configure_logging(true);
                            spdlog::debug("hidden");
                            spdlog::info("to file");
                        }),
              0);
    EXPECT_EQ(read_file(err), "");
    EXPECT_TRUE(std::regex_match(read_file(tmp.path() / "log.txt"), std::regex(stamp + " - INFO - to file\n")));
}

TEST_F(ConfigureLogging, UnopenableLogFileFailsTheCall) {
    // configure_logging throws when log.txt cannot be opened, which run_child reports as 91.
    fs::create_directory(tmp.path() / "log.txt"); // a folder in its place cannot be opened, even by root
    EXPECT_EQ(run_child(tmp.path(), err, [] { vxh::configure_logging(false); }), 91);
}

TEST_F(ConfigureLogging, LinesSurviveACrash) {
    // abort skips normal shutdown, so the error line must already be in log.txt when the process
    // dies.
    ASSERT_EQ(run_child(tmp.path(), err,
                        [] {
                            vxh::configure_logging(false);
                            spdlog::error("before the crash");
                            std::abort();
                        }),
              128 + SIGABRT);
    EXPECT_TRUE(
        std::regex_match(read_file(tmp.path() / "log.txt"), std::regex(stamp + " - ERROR - before the crash\n")));
}

} // namespace
