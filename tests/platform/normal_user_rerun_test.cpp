// A test that runs again as nobody must work wherever the build lies, also in a folder that only root
// may enter (a checkout in /root, mode 700): the child still finds its program and the pictures and
// fonts that the windows read beside it.

#include "platform/api_settings.h"
#include "support/child_process.h"
#include "support/normal_user.h"
#include "support/program_pictures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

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
    TempDir tmp;
    const fs::path locked = tmp.path() / "checkout";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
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
