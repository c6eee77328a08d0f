// The install service on the roads the window's tests do not take: the download operation of the
// services installing through it, and what it reports while it works.

#include "Class/game_install.h"

#include "Class/file_manager.h"
#include "Class/system.h"
#include "platform/file_lock.h"
#include "support/demo_api.h"
#include "support/forked_child.h"
#include "support/log_capture.h"
#include "support/refused_locks.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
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

// A file system that refuses locks altogether: no retry can lock the game folder there, another
// install folder can. The refusal says so plainly, naming the game folder.
class GameFolderLockRefusedTest : public GameInstallTest,
                                  public ::testing::WithParamInterface<vxh::test::LockRefusal> {};

TEST_P(GameFolderLockRefusedTest, SaysThatTheFileSystemCannotLock) {
    vxh::test::RefusedLocks refused(GetParam().error);
    try {
        GameInstall::lock_game_folder(install_);
        ADD_FAILURE() << "the lock was taken";
    } catch (const vxh::GameFolderLockError& e) {
        EXPECT_THAT(e.what(), HasSubstr("The file system of the game folder '" + game_.string() +
                                        "' does not support locking files"));
        EXPECT_THAT(e.what(), HasSubstr("Choose an install folder on another drive."));
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, GameFolderLockRefusedTest, ::testing::ValuesIn(vxh::test::kLockRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ---- The install record ----

struct RecordCase {
    const char* name;
    const char* data_before;
};
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallRecordTest : public GameInstallTest, public ::testing::WithParamInterface<RecordCase> {};

// The record is written after the server is asked for the version, a query that can take seconds:
// a launcher killed while it waits must leave the old record whole, not half of the new one (an
// installed status with no version offered the whole download again).
TEST_P(InstallRecordTest, IsTheOldOneWhileTheVersionIsAskedForThenTheNewOne) {
    write_file(data_file_, GetParam().data_before);
    const json before = stored();
    std::mutex mutex; // guards seen: the server answers on its own threads
    std::vector<json> seen;
    vxh::test::TestServer observer;
    observer.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        if (req.path == "/info") {
            std::lock_guard lock(mutex);
            seen.push_back(stored());
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    vxh::demo::DemoOptions options;
    options.game_version = "2.0.0";
    vxh::demo::add_demo_routes(observer.server(), options);
    observer.start();
    ScopedEnv api("VXH_API_URL", observer.url("/"));
    fs::copy_file(home_.path() / "served.7z", vxh::layout::archive(install_));

    vxh::test::CoutCapture out;
    const vxh::InstallOutcome outcome = GameInstall(install_, data_file_.string()).install_archive({});

    ASSERT_EQ(outcome.state, vxh::InstallOutcome::State::installed) << outcome.text;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, std::vector<json>{before});
    }
    json after = before;
    after["game_status"] = GameInstall::kInstalledStatus;
    after["your_game_version"] = "2.0.0";
    EXPECT_EQ(stored(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRecordTest,
    ::testing::Values(
        RecordCase{"FirstInstall", R"({"launch-data": {"path": "x", "your_game_version": null, "game_status": 0}})"},
        RecordCase{"Update", R"({"launch-data": {"path": "x", "your_game_version": "1.0.0", "game_status": 1}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- An update's swap cut between its two renames ----

// What comes after the cut.
struct CutSwapCase {
    const char* name;
    // Runs the next step in the install folder; it may fail.
    void (*next)(class CutSwapTest& t);
};
void PrintTo(const CutSwapCase& c, std::ostream* os) {
    *os << c.name;
}

class CutSwapTest : public GameInstallTest, public ::testing::WithParamInterface<CutSwapCase> {
public:
    const std::string& install() const { return install_; }

    // The update's install in another process, killed between the swap's two renames (as by a
    // crash or a power cut): the installed game is moved aside, the new one not yet moved in.
    void install_cut_in_the_swap() {
        if (!fs::exists(vxh::layout::archive(install_))) {
            fs::copy_file(home_.path() / "served.7z", vxh::layout::archive(install_));
        }
        ForkedChild installer([this](const ForkedChild::Side&) {
            vxh::test::CoutCapture quiet;
            GameInstall::swap_cut_point = [] { _exit(0); };
            GameInstall(install_, data_file_.string()).install_archive({});
            _exit(5); // the swap was not cut
        });
        ASSERT_EQ(installer.wait(), 0);
    }

    // The server's archive fails its checksum from now on.
    void damage_the_served_archive() {
        std::string bytes = read_file(home_.path() / "served.7z");
        bytes[bytes.size() / 2] ^= 0x5A; // inside the stored filler
        write_file(home_.path() / "served.7z", bytes);
    }
};

// The next update fails after its download; it began under the lock, as every flow does.
void next_update_fails(CutSwapTest& t) {
    t.damage_the_served_archive();
    fs::remove(vxh::layout::archive(t.install()));
    vxh::test::CoutCapture out;
    EXPECT_FALSE(vxh::Downloader().download_game(t.install()));
}

// The next install is cut the same way, before any lock is taken, and only then a flow takes the lock.
void next_swap_cut_too(CutSwapTest& t) {
    t.install_cut_in_the_swap();
    EXPECT_TRUE(GameInstall::lock_game_folder(t.install()).has_value());
}

// Nothing but the start.
void next_start(CutSwapTest& t) {
    vxh::test::CoutCapture out;
    GameInstall::repair_cut_swap_at_start(t.install());
}

// The cut left no GameMain: the old game only in GameMain.old, the new one in the staging folder.
// The next start, or the next flow under the lock, puts the old game back before anything else, and
// the data file still records the old game.
TEST_P(CutSwapTest, PutsTheOldGameBack) {
    install_cut_in_the_swap();
    ASSERT_FALSE(fs::exists(game_ / "GameMain"));
    ASSERT_EQ(read_file(game_ / "GameMain.old" / "VXH" / "Game.exe"), "old game");

    GetParam().next(*this);

    ASSERT_TRUE(fs::exists(game_ / "GameMain" / "VXH" / "Game.exe"))
        << "the old game is " << (fs::exists(game_ / "GameMain.old") ? "still only in GameMain.old" : "lost");
    EXPECT_EQ(read_file(game_ / "GameMain" / "VXH" / "Game.exe"), "old game");
    EXPECT_EQ(read_file(game_ / "GameMain" / "only_in_old.txt"), "old");
    EXPECT_FALSE(fs::exists(game_ / "GameMain.old"));
    EXPECT_EQ(read_file(data_file_), kDataBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, CutSwapTest,
                         ::testing::Values(CutSwapCase{"NextStart", &next_start},
                                           CutSwapCase{"NextUpdateFails", &next_update_fails},
                                           CutSwapCase{"NextSwapCutToo", &next_swap_cut_too}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the start finds of a swap, and what it leaves.
struct StartAfterSwapCase {
    const char* name;
    bool game_main;         // GameMain holds the new game
    bool aside;             // GameMain.old holds the old game
    bool other_holds_lock;  // another launcher may be in the middle of that swap
    const char* game_after; // what GameMain holds after the start; nullptr: no GameMain
    bool aside_after;
};
void PrintTo(const StartAfterSwapCase& c, std::ostream* os) {
    *os << c.name;
}

class StartAfterSwapTest : public ::testing::TestWithParam<StartAfterSwapCase> {
protected:
    TempDir home_;
    const std::string install_ = home_.str("games");
    const fs::path game_ = fs::path(install_) / "Vexhollow";
};

TEST_P(StartAfterSwapTest, RepairsOnlyUnderTheLock) {
    const StartAfterSwapCase& c = GetParam();
    if (c.game_main) {
        write_file(game_ / "GameMain" / "VXH" / "Game.exe", "new game");
    }
    if (c.aside) {
        write_file(game_ / "GameMain.old" / "VXH" / "Game.exe", "old game");
    }
    std::optional<vxh::FileLock> other;
    if (c.other_holds_lock) {
        fs::create_directories(install_);
        other = vxh::FileLock::try_lock(vxh::layout::lock_file(install_));
        ASSERT_TRUE(other.has_value());
    }

    vxh::test::CoutCapture out;
    GameInstall::repair_cut_swap_at_start(install_);

    if (c.game_after) {
        EXPECT_EQ(read_file(game_ / "GameMain" / "VXH" / "Game.exe"), c.game_after);
    } else {
        EXPECT_FALSE(fs::exists(game_ / "GameMain"));
    }
    EXPECT_EQ(fs::exists(game_ / "GameMain.old"), c.aside_after);
    if (!c.other_holds_lock) {
        EXPECT_FALSE(fs::exists(vxh::layout::lock_file(install_))) << "the lock was not let go";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartAfterSwapTest,
    ::testing::Values(StartAfterSwapCase{"CutBetweenTheRenames", false, true, false, "old game", false},
                      StartAfterSwapCase{"LeftoverOfAFinishedSwap", true, true, false, "new game", false},
                      StartAfterSwapCase{"AnotherLauncherMaySwap", false, true, true, nullptr, true},
                      StartAfterSwapCase{"AnotherLauncherMayDropTheLeftover", true, true, true, "new game", true},
                      StartAfterSwapCase{"NoSwapLeftAnything", true, false, false, "new game", false}),
    [](const auto& info) { return std::string(info.param.name); });

// GameMain.old beside a GameMain that holds no game (a file, a link) is not what a
// finished swap leaves, whose GameMain is the new game's folder: GameMain.old is then the only
// game, and stays through the start, the lock and the next install (which fails).
struct NotAGameCase {
    const char* name;
    void (*plant)(const fs::path& game_main);
};
void PrintTo(const NotAGameCase& c, std::ostream* os) {
    *os << c.name;
}

class GameMainNotAGameTest : public GameInstallTest, public ::testing::WithParamInterface<NotAGameCase> {};

TEST_P(GameMainNotAGameTest, KeepsTheOnlyGame) {
    fs::rename(game_ / "GameMain", game_ / "GameMain.old");
    GetParam().plant(game_ / "GameMain");
    const fs::path only_game = game_ / "GameMain.old" / "VXH" / "Game.exe";

    {
        vxh::test::CoutCapture out;
        GameInstall::repair_cut_swap_at_start(install_);
    }
    ASSERT_TRUE(fs::exists(only_game)) << "lost at the start";
    EXPECT_TRUE(GameInstall::lock_game_folder(install_).has_value());
    ASSERT_TRUE(fs::exists(only_game)) << "lost under the lock";
    {
        vxh::test::CoutCapture out;
        EXPECT_FALSE(vxh::Downloader().download_game(install_));
    }
    ASSERT_TRUE(fs::exists(only_game)) << "lost by the next install";
    EXPECT_EQ(read_file(only_game), "old game");
    EXPECT_EQ(read_file(data_file_), kDataBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GameMainNotAGameTest,
    ::testing::Values(NotAGameCase{"DanglingLink",
                                   [](const fs::path& game_main) {
                                       fs::create_symlink(game_main.parent_path() / "gone", game_main);
                                   }},
                      NotAGameCase{"File", [](const fs::path& game_main) { write_file(game_main, "not a game"); }},
                      // A link to a folder is no folder a swap leaves either: here it names the only game itself.
                      NotAGameCase{
                          "LinkToTheOnlyGame",
                          [](const fs::path& game_main) { fs::create_directory_symlink("GameMain.old", game_main); }}),
    [](const auto& info) { return std::string(info.param.name); });

// With no game folder the start makes none, nor the install folder for a lock.
TEST(StartAfterSwapNoFolderTest, MakesNoFolder) {
    TempDir home;
    GameInstall::repair_cut_swap_at_start(home.str("games"));
    EXPECT_FALSE(fs::exists(home.path() / "games"));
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
