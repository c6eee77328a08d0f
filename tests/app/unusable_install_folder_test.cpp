// An install folder that cannot be used, met by the Download and Update workers as the player meets
// it: a folder removed after it was chosen, one that a normal user may not write to, and one where
// a file stands in the way of the game folder. The worker says why, naming the folder, and gives
// the window back as it was.

#include "support/app_test_peer.h"
#include "support/download_window.h"
#include "support/normal_user.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>

namespace vxh::test {
namespace {

// The window with its flow helpers open to the tests.
using App = vxh::test::AppTestPeer;

enum class Unusable { removed, not_writable, file_in_the_way };

struct UnusableCase {
    const char* name;
    bool update; // the Update worker, else the Download worker
    Unusable how;
};
void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnusableInstallFolderTest : public DownloadWindowTest, public ::testing::WithParamInterface<UnusableCase> {
protected:
    UnusableInstallFolderTest() {
        // The real disk query, so that a missing folder fails as it does for the player; its answer
        // is large enough for an update on any machine.
        SystemManager::free_space_query = [](const std::string& path) {
            (void)fs::space(path);
            return std::uintmax_t{100000000000ULL};
        };
    }

    ~UnusableInstallFolderTest() override {
        std::error_code ec;
        fs::permissions(install_folder_, fs::perms::owner_all, fs::perm_options::add, ec);
    }
};

TEST_P(UnusableInstallFolderTest, SaysWhyAndGivesTheWindowBack) {
    const UnusableCase& c = GetParam();
    if (c.how == Unusable::not_writable) {
        VXH_RUN_AS_NORMAL_USER();
    }
    serve_archive(game_archive_bytes(tmp_));
    if (c.update) {
        write_data_file(1, "0.9.0");
    } else {
        write_data_file(0);
    }
    App& w = make_window();
    const json data_before = launch_data();
    const Buttons buttons_before = buttons(w);
    const std::size_t taskbar_before = taskbar().size();

    switch (c.how) {
    case Unusable::removed:
        fs::remove_all(install_folder_);
        break;
    case Unusable::not_writable:
        fs::permissions(install_folder_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        break;
    case Unusable::file_in_the_way:
        write_file(game_folder(), "in the way");
        break;
    }

    (c.update ? w.Update : w.Download_btn)->click();
    ASSERT_TRUE(wait_for_box("Error ! "));
    ASSERT_TRUE(wait_until_quiet());

    // The box tells the failure in its own words, which name the folder.
    const std::vector<std::string> expected_titles =
        c.update ? std::vector<std::string>{"Error ! "} : std::vector<std::string>{"Download ?", "Error ! "};
    EXPECT_EQ(box_titles(), expected_titles);
    const std::string message = box_titled("Error ! ")->message;
    EXPECT_EQ(message.rfind("Error: ", 0), 0u) << message;
    EXPECT_NE(message.find(install_folder_), std::string::npos) << message;

    // The window as before the click: the button that was clicked can be clicked again.
    EXPECT_EQ(buttons(w), buttons_before);
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.InstallingText->isHidden());
    EXPECT_TRUE(w.download_status->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull() || w.Pause_btn->isHidden());
    EXPECT_TRUE(w.Cancel_btn.isNull() || w.Cancel_btn->isHidden());
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);

    // Nothing recorded, no job, nothing on the taskbar, and no failure left unhandled.
    EXPECT_EQ(w.download_manager.load(), nullptr);
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_EQ(taskbar().size(), taskbar_before);
    EXPECT_FALSE(fs::is_directory(game_folder()));
    EXPECT_EQ(c.how == Unusable::removed, !fs::exists(install_folder_));
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableInstallFolderTest,
                         ::testing::Values(UnusableCase{"InstallFolderRemoved", false, Unusable::removed},
                                           UnusableCase{"InstallFolderNotWritable", false, Unusable::not_writable},
                                           UnusableCase{"InstallFileWhereTheGameFolderGoes", false,
                                                        Unusable::file_in_the_way},
                                           UnusableCase{"UpdateFolderRemoved", true, Unusable::removed},
                                           UnusableCase{"UpdateFolderNotWritable", true, Unusable::not_writable}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vxh::test
