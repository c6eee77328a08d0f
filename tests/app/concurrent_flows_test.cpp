// Flows that meet each other: a second Download or Update worker started while the first one is
// still on its way to its download (a double click, before the flow disables its button), a
// second launcher on the same install folder, and a game folder whose lock cannot be taken,
// against a local API that serves the game archive.

#include "support/app_test_peer.h"
#include "support/download_window.h"
#include "support/normal_user.h"
#include "support/refused_locks.h"

#include "Class/game_install.h"
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace vxh::test {
namespace {

// The window with its flow helpers open to the tests.
using App = vxh::test::AppTestPeer;

struct SecondFlowCase {
    const char* name;
    int game_status; // stored before the window is built
    void (app::App::*first)();
    void (app::App::*second)();
};
void PrintTo(const SecondFlowCase& c, std::ostream* os) {
    *os << c.name;
}

class SecondFlowTest : public DownloadWindowTest, public ::testing::WithParamInterface<SecondFlowCase> {};

// Two jobs would write the same archive at once, and the first one's final report would empty the
// window's job field under the second, which pause, cancel and close could then no longer reach.
TEST_P(SecondFlowTest, OnlyOneDownloadRunsAndTheGameIsInstalledOnce) {
    const SecondFlowCase& c = GetParam();
    serve_archive(game_archive_bytes(tmp_, 1024 * 1024));
    FileBehaviour slow;
    slow.rate = 512 * 1024;
    server_.set_file_behaviour(slow);
    write_data_file(c.game_status, c.game_status == 0 ? json(nullptr) : json("0.9.0"));
    if (c.game_status != 0) {
        write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "old game");
    }
    App& w = make_window();

    // Both workers are on their way before either one disables its button.
    w.start_worker(c.first);
    w.start_worker(c.second);
    ASSERT_TRUE(wait_for_box("Installation Complete"));
    ASSERT_TRUE(wait_until_job_ended());
    ASSERT_TRUE(wait_until_quiet());

    const std::vector<std::string> titles = box_titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Installation Complete"), 1);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Error ! "), 0);
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "#!/bin/sh\necho new game\n");
    EXPECT_FALSE(fs::exists(game_folder() / "VXH_Patch.7z"));
    EXPECT_EQ(launch_data()["game_status"], 3);
    EXPECT_EQ(w.download_manager.load(), nullptr);
    EXPECT_TRUE(w.Play_btn->isEnabled());
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondFlowTest,
                         ::testing::Values(SecondFlowCase{"DownloadDoubleClicked", 0, &App::download_in_background,
                                                          &App::download_in_background},
                                           SecondFlowCase{"UpdateDoubleClicked", 1, &App::update_in_background,
                                                          &App::update_in_background}),
                         [](const auto& info) { return std::string(info.param.name); });

// A flow that ended, one way or another, leaves the way free for the next click.
struct EndedFlowCase {
    const char* name;
    // Makes the first Download worker end without installing; undone before the second click.
    void (*break_first)(DownloadWindowTest&);
    void (*repair)(DownloadWindowTest&);
};
void PrintTo(const EndedFlowCase& c, std::ostream* os) {
    *os << c.name;
}

class EndedFlowTest : public DownloadWindowTest, public ::testing::WithParamInterface<EndedFlowCase> {
public:
    static void refuse(DownloadWindowTest& t) {
        FileBehaviour missing;
        missing.status = 404;
        static_cast<EndedFlowTest&>(t).server_.set_file_behaviour(missing);
    }
    static void serve(DownloadWindowTest& t) { static_cast<EndedFlowTest&>(t).server_.set_file_behaviour({}); }
    // A file where the game folder goes: the worker fails while it creates the folder.
    static void block_game_folder(DownloadWindowTest& t) {
        write_file(static_cast<EndedFlowTest&>(t).game_folder(), "in the way");
    }
    static void unblock_game_folder(DownloadWindowTest& t) { fs::remove(static_cast<EndedFlowTest&>(t).game_folder()); }
};

TEST_P(EndedFlowTest, TheNextClickInstallsTheGame) {
    const EndedFlowCase& c = GetParam();
    serve_archive(game_archive_bytes(tmp_));
    write_data_file(0);
    c.break_first(*this);
    App& w = make_window();

    w.Download_btn->click();
    ASSERT_TRUE(wait_until_job_ended());
    ASSERT_FALSE(box_titled("Installation Complete").has_value());

    c.repair(*this);
    w.start_worker(&App::download_in_background);
    ASSERT_TRUE(wait_for_box("Installation Complete"));
    ASSERT_TRUE(wait_until_job_ended());
    EXPECT_EQ(launch_data()["game_status"], 3);
    EXPECT_TRUE(fs::is_regular_file(game_folder() / "GameMain" / "VXH" / "Game.exe"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EndedFlowTest,
                         ::testing::Values(EndedFlowCase{"DownloadFailed", &EndedFlowTest::refuse,
                                                         &EndedFlowTest::serve},
                                           EndedFlowCase{"WorkerFailedBeforeItsJob", &EndedFlowTest::block_game_folder,
                                                         &EndedFlowTest::unblock_game_folder}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Another launcher installs into the same folder ----

struct OtherLauncherCase {
    const char* name;
    int game_status;
    void (app::App::*flow)();
};
void PrintTo(const OtherLauncherCase& c, std::ostream* os) {
    *os << c.name;
}

class OtherLauncherTest : public DownloadWindowTest, public ::testing::WithParamInterface<OtherLauncherCase> {};

// Two launchers would download into the same archive and extract into the same staging folder:
// both report success over an incomplete game. While the other one holds the game folder, this
// one says so and changes nothing; once it is done, the next click goes ahead.
TEST_P(OtherLauncherTest, WhileItHoldsTheGameFolderNothingChanges) {
    const OtherLauncherCase& c = GetParam();
    serve_archive(game_archive_bytes(tmp_));
    write_data_file(c.game_status, c.game_status == 0 ? json(nullptr) : json("0.9.0"));
    if (c.game_status != 0) {
        write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "old game");
    }
    // The other launcher's download and extraction under way.
    write_file(game_folder() / "VXH_Patch.7z", "half an archive");
    write_file(game_folder() / ".staging" / "VXH" / "part.bin", "half a member");
    std::optional<FileLock> other = FileLock::try_lock(vxh::layout::lock_file(install_folder_));
    ASSERT_TRUE(other.has_value());
    App& w = make_window();
    const Buttons buttons_before = buttons(w);
    const json data_before = launch_data();
    const std::size_t taskbar_before = taskbar().size();

    w.start_worker(c.flow);
    ASSERT_TRUE(wait_for_box("Error ! "));
    ASSERT_TRUE(wait_until_quiet());

    EXPECT_EQ(box_titled("Error ! ")->message, "Another installation of the game is running in '" +
                                                   game_folder().string() +
                                                   "'.\n Wait until it has finished, then try again.");
    EXPECT_EQ(buttons(w), buttons_before);
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull() || w.Pause_btn->isHidden());
    EXPECT_TRUE(w.Cancel_btn.isNull() || w.Cancel_btn->isHidden());
    EXPECT_EQ(w.download_manager.load(), nullptr);
    EXPECT_EQ(taskbar().size(), taskbar_before);
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_EQ(read_file(game_folder() / "VXH_Patch.7z"), "half an archive");
    EXPECT_EQ(read_file(game_folder() / ".staging" / "VXH" / "part.bin"), "half a member");
    EXPECT_FALSE(critical_logged());

    // The other launcher is done (or died): the next click installs, and the flow gives the
    // lock back when it ends.
    other.reset();
    fs::remove(game_folder() / "VXH_Patch.7z");
    w.start_worker(c.flow);
    ASSERT_TRUE(wait_for_box("Installation Complete"));
    ASSERT_TRUE(wait_until_job_ended());
    EXPECT_EQ(launch_data()["game_status"], 3);
    EXPECT_TRUE(FileLock::try_lock(vxh::layout::lock_file(install_folder_)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherLauncherTest,
                         ::testing::Values(OtherLauncherCase{"Download", 0, &App::download_in_background},
                                           OtherLauncherCase{"Update", 1, &App::update_in_background}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The lock cannot be taken ----

enum class LockBlocked {
    folder,       // a folder stands where the lock file goes
    not_writable, // a lock file that this user may not open for writing
    refused,      // a file system that refuses locks
};

struct LockErrorCase {
    const char* name;
    int game_status;
    void (app::App::*flow)();
    LockBlocked how;
};
void PrintTo(const LockErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class LockErrorTest : public DownloadWindowTest, public ::testing::WithParamInterface<LockErrorCase> {
protected:
    LockErrorTest() {
        SystemManager::free_space_query = [](const std::string&) { return std::uintmax_t{100000000000ULL}; };
    }
};

// Going on without the lock would let a second launcher empty this one's staging folder and report
// an incomplete game as installed. The flow says why it cannot go on and changes nothing; where the
// file system cannot lock, it says that, since only another install folder helps there.
TEST_P(LockErrorTest, TheFlowSaysWhyAndChangesNothing) {
    const LockErrorCase& c = GetParam();
    if (c.how == LockBlocked::not_writable) {
        VXH_RUN_AS_NORMAL_USER();
    }
    serve_archive(game_archive_bytes(tmp_));
    write_data_file(c.game_status, c.game_status == 0 ? json(nullptr) : json("0.9.0"));
    if (c.game_status != 0) {
        write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "old game");
    }
    const fs::path lock_file = vxh::layout::lock_file(install_folder_);
    std::string reason;
    std::optional<RefusedLocks> refused;
    switch (c.how) {
    case LockBlocked::folder:
        fs::create_directories(lock_file);
        reason = std::strerror(EISDIR);
        break;
    case LockBlocked::not_writable:
        write_file(lock_file, "");
        fs::permissions(lock_file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        reason = std::strerror(EACCES);
        break;
    case LockBlocked::refused:
        refused.emplace(ENOLCK);
        reason = "The file system of the game folder '" + game_folder().string() + "' does not support locking files";
        break;
    }
    App& w = make_window();
    const Buttons buttons_before = buttons(w);
    const json data_before = launch_data();
    const std::size_t taskbar_before = taskbar().size();

    w.start_worker(c.flow);
    ASSERT_TRUE(wait_for([this] { return box_titled("Error ! ") || box_titled("Installation Complete"); }));
    ASSERT_TRUE(wait_until_job_ended());

    ASSERT_FALSE(box_titled("Installation Complete").has_value());
    const std::string message = box_titled("Error ! ")->message;
    EXPECT_EQ(message.rfind("Error: ", 0), 0u) << message;
    EXPECT_NE(message.find(game_folder().string()), std::string::npos) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;

    EXPECT_EQ(buttons(w), buttons_before);
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull() || w.Pause_btn->isHidden());
    EXPECT_TRUE(w.Cancel_btn.isNull() || w.Cancel_btn->isHidden());
    EXPECT_EQ(taskbar().size(), taskbar_before);
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_FALSE(fs::exists(game_folder() / "VXH_Patch.7z"));
    EXPECT_EQ(fs::exists(game_folder() / "GameMain"), c.game_status != 0);
    EXPECT_TRUE(fs::exists(lock_file));
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockErrorTest,
    ::testing::Values(
        LockErrorCase{"DownloadLockFileIsAFolder", 0, &App::download_in_background, LockBlocked::folder},
        LockErrorCase{"DownloadLockFileNotWritable", 0, &App::download_in_background, LockBlocked::not_writable},
        LockErrorCase{"UpdateLockFileIsAFolder", 1, &App::update_in_background, LockBlocked::folder},
        LockErrorCase{"UpdateLockFileNotWritable", 1, &App::update_in_background, LockBlocked::not_writable},
        LockErrorCase{"DownloadFileSystemRefusesLocks", 0, &App::download_in_background, LockBlocked::refused},
        LockErrorCase{"UpdateFileSystemRefusesLocks", 1, &App::update_in_background, LockBlocked::refused}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vxh::test
