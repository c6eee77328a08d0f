#pragma once
// Runs the current test again as the user "nobody", for cases where permissions count (root ignores
// them). A process that is not root runs the test itself; a root process copies the test program
// where nobody may run it, starts the copy through setpriv, filtered to the current test, and
// reports how it ended (POSIX only).

#include "support/child_process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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

// The arguments that start a program through setpriv as nobody.
inline std::vector<std::string> as_nobody(const std::vector<std::string>& command) {
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// Whether nobody may enter and write to the folder. Asked of the kernel as nobody: setpriv itself
// still looks up the program it starts with root's rights, so starting one proves nothing.
inline bool nobody_may_use(const std::filesystem::path& setpriv, const std::filesystem::path& folder) {
    ChildProcess probe(setpriv.string(), as_nobody({"/bin/sh", "-c", "test -x \"$0\" && test -w \"$0\"", folder}), {},
                       "/");
    return probe.wait(std::chrono::seconds(30)) == 0;
}

// A copy of the test program and of what it reads beside itself (img/: the windows' pictures and
// fonts), in a folder that the user nobody may enter: the build may lie where only root may (/root
// is mode 700). Removed with its contents on destruction.
class ProgramCopy {
public:
    // Empty dir() and the reason in error() when no copy could be made.
    ProgramCopy(const std::filesystem::path& program, const std::filesystem::path& base) {
        namespace fs = std::filesystem;
        std::string pattern = (base / "vxh-normal-user.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            error_ = "cannot make a folder in " + base.string();
            return;
        }
        dir_ = pattern;
        try {
            fs::permissions(dir_, folder);
            program_ = dir_ / program.filename();
            fs::copy_file(program, program_);
            fs::permissions(program_, folder);
            const fs::path pictures = program.parent_path() / "img";
            if (fs::is_directory(pictures)) {
                fs::create_directory(dir_ / "img");
                fs::permissions(dir_ / "img", folder);
                for (const auto& entry : fs::recursive_directory_iterator(pictures)) {
                    const fs::path target = dir_ / "img" / fs::relative(entry.path(), pictures);
                    if (entry.is_directory()) {
                        fs::create_directory(target);
                        fs::permissions(target, folder);
                    } else {
                        fs::copy_file(entry.path(), target);
                        fs::permissions(target, file);
                    }
                }
            }
        } catch (const fs::filesystem_error& e) {
            error_ = e.what();
        }
    }

    // A copy of another file the child reads, beside the program; throws when it cannot be made.
    std::filesystem::path add(const std::filesystem::path& from, const std::string& name) const {
        const std::filesystem::path to = dir_ / name;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(to, file);
        return to;
    }
    ~ProgramCopy() {
        std::error_code ec;
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_, ec);
        }
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    const std::filesystem::path& program() const { return program_; }
    const std::string& error() const { return error_; }

private:
    // Root's umask may keep others out: the modes are set, not inherited.
    static constexpr std::filesystem::perms folder =
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
        std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
    static constexpr std::filesystem::perms file =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
        std::filesystem::perms::others_read;

    std::filesystem::path dir_;
    std::filesystem::path program_;
    std::string error_;
};

// Copies the test program into base for nobody and checks that nobody can start the copy there;
// sets copy and the child's environment. Empty, or why base cannot be used.
inline std::string try_copy_for_nobody(const std::filesystem::path& setpriv, const std::filesystem::path& self,
                                       const std::filesystem::path& base, std::unique_ptr<ProgramCopy>& copy,
                                       std::map<std::string, std::optional<std::string>>& env) {
    namespace fs = std::filesystem;
    if (!nobody_may_use(setpriv, base)) {
        return "the user nobody cannot enter or write to it";
    }
    copy = std::make_unique<ProgramCopy>(self, base);
    if (!copy->error().empty()) {
        return "no copy: " + copy->error();
    }
    env = {{kNormalUserChildEnv, "1"}, {"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", base.string()}};
    // A sanitizer's suppressions file lies in the source tree; the sanitizer ends a child that cannot read it.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        std::string options = value != nullptr ? value : "";
        const std::string key = "suppressions=";
        std::size_t from = 0;
        while (from < options.size() && options.compare(from, key.size(), key) != 0) {
            const std::size_t colon = options.find(':', from);
            from = colon == std::string::npos ? options.size() : colon + 1;
        }
        if (from >= options.size()) {
            continue;
        }
        from += key.size();
        const std::size_t to = std::min(options.find(':', from), options.size());
        try {
            const fs::path copied = copy->add(options.substr(from, to - from), std::string(name) + ".supp");
            env[name] = options.replace(from, to - from, copied.string());
        } catch (const fs::filesystem_error& e) {
            return std::string("no copy of the sanitizer's suppressions: ") + e.what();
        }
    }
    // The child must be able to start at all: setpriv allowed, the copy runnable by nobody.
    ChildProcess probe(setpriv.string(), as_nobody({copy->program().string(), "--gtest_list_tests"}), env, "/");
    if (probe.wait(std::chrono::seconds(30)) != 0) {
        return "the copy cannot run as nobody: " + probe.err();
    }
    return {};
}

inline NormalUserRun rerun_as_normal_user() {
    namespace fs = std::filesystem;
    NormalUserRun run;
    if (::geteuid() != 0) {
        return run;
    }
    run.kind = NormalUserRun::Kind::impossible;
    const fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) {
        run.output = "setpriv is not installed";
        return run;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        run.output = "the test program's path is unknown: " + ec.message();
        return run;
    }

    // The copy and the child's own temporary folders go where nobody may enter and write, and run
    // programs: the first such temporary folder (/tmp may be mounted noexec).
    std::vector<fs::path> bases;
    if (const fs::path tmp = fs::temp_directory_path(ec); !ec) {
        bases.push_back(tmp);
    }
    for (const char* other : {"/tmp", "/var/tmp", "/dev/shm"}) {
        if (std::find(bases.begin(), bases.end(), fs::path(other)) == bases.end()) {
            bases.emplace_back(other);
        }
    }
    std::unique_ptr<ProgramCopy> copy;
    std::map<std::string, std::optional<std::string>> env;
    std::string refusals;
    for (const fs::path& base : bases) {
        const std::string refused = try_copy_for_nobody(setpriv, self, base, copy, env);
        if (refused.empty()) {
            break;
        }
        copy.reset();
        refusals += "\n" + base.string() + ": " + refused;
    }
    if (copy == nullptr) {
        run.output = "no temporary folder where nobody may run a copy of the test program:" + refusals;
        return run;
    }

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ChildProcess child(setpriv.string(),
                       as_nobody({copy->program().string(),
                                  std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}),
                       env, "/");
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
