#pragma once
// Runs the current test again as the user "nobody", for cases where permissions count (root ignores
// them). A process that is not root runs the test itself; a root process starts the same test
// binary through setpriv, filtered to the current test, and reports how it ended (POSIX only).

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vxh::test {

struct NormalUserRun {
    enum class Kind {
        here,        // this process already runs as a normal user: go on with the test
        child_ended, // the child ran the test: `passed` and `output` tell how
        impossible,  // no way to drop privileges here: `output` says why
    };
    Kind kind = Kind::here;
    bool passed = false;
    std::string output;
};

// Set in the child, so that it does not write beside the program (the parent did that already).
inline constexpr const char* kNormalUserChildEnv = "VXH_TEST_NORMAL_USER_CHILD";

inline bool is_normal_user_child() {
    const char* value = std::getenv(kNormalUserChildEnv);
    return value != nullptr && *value != '\0';
}

inline NormalUserRun rerun_as_normal_user() {
    NormalUserRun run;
    if (::geteuid() != 0) {
        return run;
    }
    run.kind = NormalUserRun::Kind::impossible;
    const std::filesystem::path setpriv = "/usr/bin/setpriv";
    if (!std::filesystem::exists(setpriv)) {
        run.output = "setpriv is not installed";
        return run;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        run.output = "the test program's path is unknown: " + ec.message();
        return run;
    }
    const std::vector<std::string> drop{"--reuid=65534", "--regid=65534", "--clear-groups", "--", self.string()};
    const std::map<std::string, std::optional<std::string>> env{{kNormalUserChildEnv, "1"},
                                                                {"XDG_RUNTIME_DIR", std::nullopt}};

    // The child must be able to start at all: setpriv allowed, the program readable by nobody.
    {
        std::vector<std::string> args = drop;
        args.push_back("--gtest_list_tests");
        ChildProcess probe(setpriv.string(), args, env, "/");
        const std::optional<int> status = probe.wait(std::chrono::seconds(30));
        if (status != 0) {
            run.output = "the test program cannot run as nobody: " + probe.err();
            return run;
        }
    }

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = drop;
    args.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    ChildProcess child(setpriv.string(), args, env, "/");
    const std::optional<int> status = child.wait(std::chrono::seconds(100));
    run.kind = NormalUserRun::Kind::child_ended;
    run.passed = status == 0 && child.out().find("[  PASSED  ] 1 test") != std::string::npos;
    run.output = child.out() + child.err();
    return run;
}

} // namespace vxh::test

// In a test body where permissions count: as root, runs this test again as nobody and ends here with
// the child's verdict (or skips where that cannot be done); as a normal user, the test goes on.
#define VXH_RUN_AS_NORMAL_USER()                                                                                       \
    do {                                                                                                               \
        const ::vxh::test::NormalUserRun vxh_normal_user_run = ::vxh::test::rerun_as_normal_user();                    \
        if (vxh_normal_user_run.kind == ::vxh::test::NormalUserRun::Kind::impossible) {                                \
            GTEST_SKIP() << "permissions cannot be tried here: " << vxh_normal_user_run.output;                        \
        }                                                                                                              \
        if (vxh_normal_user_run.kind == ::vxh::test::NormalUserRun::Kind::child_ended) {                               \
            EXPECT_TRUE(vxh_normal_user_run.passed) << vxh_normal_user_run.output;                                     \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)
