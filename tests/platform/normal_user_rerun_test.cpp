// A test that runs again as nobody must work wherever the build lies, also in a folder that only root
// may enter (a checkout in /root, mode 700): the child still finds its program and the pictures and
// fonts that the windows read beside it.

#include "platform/api_settings.h"
#include "support/child_process.h"
#include "support/normal_user.h"
#include "support/program_pictures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace vxh::test {
namespace {

namespace fs = std::filesystem;

TEST(NormalUserRerun, TheChildFindsItsProgramAndWhatLiesBesideIt) {
    // A child run as nobody may not write beside the program; its parent did.
    if (!is_normal_user_child()) {
        install_pictures_beside_program();
    }
    VXH_RUN_AS_NORMAL_USER();
    const fs::path dir = program_dir();
    EXPECT_TRUE(fs::is_regular_file(dir / "img" / "logo.ico")) << dir;
    EXPECT_FALSE(read_file(dir / "img" / "fonts" / "Rubik_400Regular.ttf").empty()) << dir;
}

TEST(NormalUserRerun, WorksFromAFolderOnlyRootMayEnter) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root runs tests again as nobody";
    }
    // Beside this program, where programs may run (a temporary folder may be mounted noexec); mode 700.
    std::string pattern = (fs::path(program_dir()) / "root-only.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        GTEST_SKIP() << "no folder can be made beside the test program: " << std::strerror(errno);
    }
    const fs::path locked = pattern;
    const struct RemovedAtEnd {
        fs::path folder;
        ~RemovedAtEnd() {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } removed_at_end{locked};
    const fs::path program = locked / "normal_user_rerun_test";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), program);

    // Run from this folder: where the source tree lies may be given relative to it.
    ChildProcess run(program.string(), {"--gtest_filter=NormalUserRerun.TheChildFindsItsProgramAndWhatLiesBesideIt"},
                     {}, fs::current_path().string());
    const std::optional<int> status = run.wait(std::chrono::seconds(100));
    const std::string output = run.out() + run.err();
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << output;
    }
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

} // namespace
} // namespace vxh::test
