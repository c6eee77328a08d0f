// The install service on the roads the window's tests do not take: the download operation of the
// services installing through it, and what it reports while it works.

#include "Class/game_install.h"

#include "Class/file_manager.h"
#include "Class/system.h"
#include "platform/file_lock.h"
#include "support/demo_api.h"
#include "support/forked_child.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using vxh::GameInstall;
using vxh::json;
using vxh::test::ForkedChild;
using vxh::test::read_file;
using vxh::test::ScopedEnv;
using vxh::test::TempDir;
using vxh::test::write_file;

// An install folder holding an installed game, a data file that records version 1.0.0, and the
// demo API serving version 2.0.0 of the game.
class GameInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxh::demo::DemoOptions options;
        options.game_version = "2.0.0";
        options.archive_path = home_.str("served.7z");
        vxh::demo::write_demo_archive(options.archive_path, 256 * 1024);
        vxh::demo::add_demo_routes(server_.server(), options);
        server_.start();
        api_.emplace("VXH_API_URL", server_.url("/"));
        write_file(data_file_, kDataBefore);
        write_file(game_ / "GameMain" / "VXH" / "Game.exe", "old game");
        write_file(game_ / "GameMain" / "only_in_old.txt", "old");
    }

    json stored() const { return json::parse(read_file(data_file_))["launch-data"]; }

    static constexpr const char* kDataBefore =
        R"({"launch-data": {"path": "x", "your_game_version": "1.0.0", "game_status": 1}})";
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.str()};
    vxh::test::TestServer server_;
    std::optional<ScopedEnv> api_;
    const std::string install_ = home_.str("games");
    const fs::path game_ = fs::path(install_) / "Vexhollow";
    const fs::path data_file_ = home_.path() / ".LauncherVexhollow" / "Local" / "data.json";
};

// The download operation used to extract beside GameMain and rename, which an installed game
// blocked: now it stages and swaps as the window does.
TEST_F(GameInstallTest, DownloadGameReplacesAnInstalledGame) {
    vxh::test::CoutCapture out;
    EXPECT_TRUE(vxh::Downloader().download_game(install_));

    const std::string exe = read_file(game_ / "GameMain" / "VXH" / "Game.exe");
    EXPECT_THAT(exe, ::testing::HasSubstr("Vexhollow demo"));
    EXPECT_FALSE(fs::exists(game_ / "GameMain" / "only_in_old.txt"));
    for (const char* gone : {"VXH", ".staging", "GameMain.old", "VXH_Patch.7z"}) {
        EXPECT_FALSE(fs::exists(game_ / gone)) << gone;
    }
    EXPECT_EQ(stored()["your_game_version"], "2.0.0");
    EXPECT_EQ(stored()["game_status"], GameInstall::kInstalledStatus);
}

// Another launcher downloading into the same game folder would share the archive and the staging
// folder: the download operation leaves it alone, as the window's workers do.
TEST_F(GameInstallTest, DownloadGameWaitsForNoOtherLauncher) {
    std::optional<vxh::FileLock> other = GameInstall::lock_game_folder(install_);
    ASSERT_TRUE(other.has_value());
    vxh::test::CoutCapture out;
    EXPECT_FALSE(vxh::Downloader().download_game(install_));

    EXPECT_EQ(read_file(game_ / "GameMain" / "VXH" / "Game.exe"), "old game");
    EXPECT_FALSE(fs::exists(game_ / "VXH_Patch.7z"));
    EXPECT_EQ(read_file(data_file_), kDataBefore);
}

// The steps come in their order, and the byte count climbs to the archive's announced total.
TEST_F(GameInstallTest, ReportsItsStepsAndTheBytesExtracted) {
    fs::copy_file(home_.path() / "served.7z", vxh::layout::archive(install_));
    std::vector<GameInstall::Step> steps;
    std::vector<std::pair<std::uintmax_t, std::uintmax_t>> bytes;
    GameInstall::Reports reports;
    reports.step = [&steps](GameInstall::Step step) { steps.push_back(step); };
    reports.bytes = [&bytes](std::uintmax_t done, std::uintmax_t total) { bytes.emplace_back(done, total); };

    vxh::test::CoutCapture out;
    const vxh::InstallOutcome outcome = GameInstall(install_, data_file_.string()).install_archive({}, reports);

    EXPECT_EQ(outcome.state, vxh::InstallOutcome::State::installed) << outcome.text;
    EXPECT_THAT(steps, ElementsAre(GameInstall::Step::extracting, GameInstall::Step::swapping,
                                   GameInstall::Step::cleaning_up, GameInstall::Step::recording));
    ASSERT_FALSE(bytes.empty());
    const std::uintmax_t total = bytes.front().second;
    EXPECT_GE(total, 256u * 1024u);
    std::uintmax_t previous = 0;
    for (const auto& [done, reported_total] : bytes) {
        EXPECT_GT(done, previous);
        EXPECT_EQ(reported_total, total);
        previous = done;
    }
    EXPECT_EQ(bytes.back().first, total);
}

// ---- The game folder's lock against another launcher ----

class GameFolderLockTest : public ::testing::Test {
protected:
    TempDir home_;
    const std::string install_ = home_.str("games");
    const fs::path game_ = fs::path(install_) / "Vexhollow";
};

// Reset, an install's cancel and the update service delete the whole game folder under the lock.
// A lock file inside that folder went with it part-way through the delete, and a second launcher
// took a fresh one and worked in the folder while the first still deleted it.
TEST_F(GameFolderLockTest, OutlivesTheDeleteOfTheGameFolder) {
    for (int i = 0; i < 20000; ++i) {
        write_file(game_ / "GameMain" / "VXH" / ("d" + std::to_string(i / 1000)) / std::to_string(i), "x");
    }
    ForkedChild deleter([this](const ForkedChild::Side& child) {
        std::optional<vxh::FileLock> lock = GameInstall::lock_game_folder(install_);
        if (!lock) {
            _exit(3);
        }
        child.ready(); // holds the lock
        child.wait_for_go();
        vxh::test::CoutCapture quiet;
        vxh::FileManager(std::chrono::milliseconds(0)).delete_folder(vxh::layout::game_folder(install_));
        child.ready(); // lets go right after this
        _exit(fs::exists(game_) ? 4 : 0);
    });
    ASSERT_TRUE(deleter.wait_ready());
    deleter.go();

    const auto start = std::chrono::steady_clock::now();
    int attempts = 0;
    bool let_go = false;
    while (!let_go) {
        std::optional<vxh::FileLock> taken = GameInstall::lock_game_folder(install_);
        ++attempts;
        // The holder says so before it lets go: a lock taken with no word of it yet was taken too early.
        let_go = deleter.wait_ready(0);
        if (taken && !let_go) {
            const auto after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ADD_FAILURE() << "taken at attempt " << attempts << ", " << after << " s after the delete began";
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the holder never let go";
    }
    EXPECT_EQ(deleter.wait(), 0) << "the game folder outlived its delete";
}

// A launcher of an earlier version left its lock file inside the game folder: it is a file like any
// other there, and the install goes over it.
TEST_F(GameInstallTest, AnEarlierVersionsLockFileInTheGameFolderChangesNothing) {
    write_file(game_ / ".install.lock", "");
    vxh::test::CoutCapture out;
    EXPECT_TRUE(vxh::Downloader().download_game(install_));

    EXPECT_THAT(read_file(game_ / "GameMain" / "VXH" / "Game.exe"), ::testing::HasSubstr("Vexhollow demo"));
    EXPECT_EQ(stored()["your_game_version"], "2.0.0");
    EXPECT_TRUE(GameInstall::lock_game_folder(install_).has_value());
}

} // namespace
