// Reset and Play against a local API: a refused reset, resets that recreate the data file (no game,
// another install folder, no folder recorded, a data file that is not JSON, a running update), a
// reset that another launcher's lock keeps out, the Play button's two launch errors and its
// failures, and a launch through a recording open command.

#include "support/app_test_peer.h"
#include "support/download_window.h"

#include "support/forked_child.h"
#include "support/refused_locks.h"
#include "support/scoped_env.h"

#include "Class/game_install.h"
#include "platform/file_lock.h"

#include <QCursor>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vxh::test {
namespace {

// The window with its flow helpers open to the tests.
using App = vxh::test::AppTestPeer;

constexpr const char* kResetTitle = "Reset ?";

enum class InfoAnswer { normal, unreadable };

class ResetPlayTest : public DownloadWindowTest {
protected:
    ResetPlayTest() {
        // The info answer: the server's launcher version differs from the launcher's own, so the
        // recreated data file shows which value went where; "unreadable" makes the version check fail.
        server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const bool info = req.path.size() >= 5 && req.path.compare(req.path.size() - 5, 5, "/info") == 0;
            if (!info || !info_ok_) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            res.set_content(info_answer_ == InfoAnswer::unreadable
                                ? "42"
                                : R"({"game_version":"1.0.0","launcher_version":"0.4.0","maintenance_launcher":0})",
                            "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
    }

    fs::path data_folder() const { return home_ / ".LauncherVexhollow"; }
    fs::path data_file() const { return data_folder() / "Local" / "data.json"; }
    void install_game(const fs::path& install_folder) {
        write_file(install_folder / "Vexhollow" / "GameMain" / "VXH" / "Game.exe", "game");
    }
    void store(const std::string& key, const json& value) {
        CacheSysteme().set_data_luncher_content(data_file().string(), key, value);
    }

    std::atomic<InfoAnswer> info_answer_{InfoAnswer::normal};
};

// ---- Reset ----

struct RefusedResetCase {
    const char* name;
    std::optional<std::string> answer;
};
void PrintTo(const RefusedResetCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedResetTest : public ResetPlayTest, public ::testing::WithParamInterface<RefusedResetCase> {};

TEST_P(RefusedResetTest, ChangesNothing) {
    write_data_file(3, "1.0.0");
    install_game(install_folder_);
    App& w = make_window();
    const json data_before = launch_data();
    const Buttons before = buttons(w);
    answer(kResetTitle, GetParam().answer);

    w.ResetButton->click();
    ASSERT_TRUE(wait_for([this] { return !boxes().empty(); }));
    ASSERT_TRUE(wait_until_quiet());

    const std::vector<Box> shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, kResetTitle);
    EXPECT_EQ(shown[0].message, "Do you want to reset all ? ");
    EXPECT_EQ(shown[0].options, (std::vector<std::string>{"Yes", "Cancel"}));
    EXPECT_EQ(buttons(w), before);
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_TRUE(fs::exists(game_folder() / "GameMain" / "VXH" / "Game.exe"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedResetTest,
                         ::testing::Values(RefusedResetCase{"AnsweredCancel", "Cancel"},
                                           RefusedResetCase{"BoxClosed", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResetCase {
    const char* name;
    int stored_status;
    bool game_installed;
    bool another_folder;    // the user had chosen another install folder
    bool no_path;           // the data file's "path" is null
    bool not_json;          // the data file is not valid JSON
    bool game_folder_stays; // the reset cannot know the game folder
};
void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class ResetTest : public ResetPlayTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, RecreatesTheDataFileAndOffersDownload) {
    const ResetCase& c = GetParam();
    const fs::path folder = c.another_folder ? tmp_.path() / "Chosen" : fs::path(install_folder_);
    write_data_file(c.stored_status, c.game_installed ? json("1.0.0") : json(nullptr), folder.string());
    if (c.game_installed) {
        install_game(folder);
    }
    write_file(data_folder() / "Assests" / "stray.txt", "left by the launcher");
    App& w = make_window();
    if (c.no_path) {
        store("path", nullptr);
    }
    if (c.not_json) {
        write_file(data_file(), "{ this is not JSON");
    }
    // Reset is offered whenever a game may be on disk; here it is clicked in every state.
    w.ResetButton->setEnabled(true);

    w.ResetButton->click();
    ASSERT_TRUE(wait_for([this] { return !boxes().empty(); }));
    ASSERT_TRUE(wait_until_quiet());

    // The boxes: the question, and an error only when the data file could not be read.
    const std::vector<Box> shown = boxes();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].title, kResetTitle);
    if (c.not_json) {
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].title, "Error ! ");
        EXPECT_EQ(shown[1].message.rfind("Error: ", 0), 0u) << shown[1].message;
        EXPECT_GT(shown[1].message.size(), std::string("Error: ").size());
    } else {
        EXPECT_EQ(shown.size(), 1u);
    }

    // The game folder, and the whole per-user data folder, are gone.
    EXPECT_EQ(fs::exists(folder / "Vexhollow"), c.game_folder_stays && c.game_installed);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(data_folder() / "Assests" / "stray.txt"));
    EXPECT_TRUE(fs::is_directory(data_folder() / "Assests"));

    // The data file as on a first start, back at the default install root.
    const json launch = launch_data();
    EXPECT_EQ(launch["path"], w.main_drive_path);
    EXPECT_EQ(launch["game_version_now"], "1.0.0");
    EXPECT_TRUE(launch["your_game_version"].is_null());
    EXPECT_EQ(launch["launcher_version_now"], "0.4.0");
    EXPECT_EQ(launch["launcher_version"], app::CURRENT_VERSION);
    EXPECT_EQ(launch["game_status"], 0);

    // The window as for a game that is not installed.
    EXPECT_EQ(buttons(w), (Buttons{false, true, true, false, false}));
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(w.txt_path->text().toStdString(), "Path: " + App::short_path(w.main_drive_path));
    EXPECT_EQ(w.version_game->text(), "Your Game Version: Game not installed");
    EXPECT_EQ(w.current_path, json(w.main_drive_path));
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetTest,
                         ::testing::Values(ResetCase{"GameInstalled", 3, true, false, false, false, false},
                                           ResetCase{"NoGameInstalled", 0, false, false, false, false, false},
                                           ResetCase{"AfterAnotherFolderWasChosen", 3, true, true, false, false, false},
                                           ResetCase{"NoPathRecorded", 3, true, false, true, false, true},
                                           ResetCase{"DataFileNotJson", 3, true, false, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reset while the game folder is locked ----

enum class ResetLockedBy {
    another_launcher, // a launcher in another process installs or updates there
    lock_error,       // a folder stands where the lock file goes
    locks_refused,    // the file system refuses locks
};

struct ResetLockedCase {
    const char* name;
    ResetLockedBy by;
};
void PrintTo(const ResetLockedCase& c, std::ostream* os) {
    *os << c.name;
}

class ResetLockedTest : public ResetPlayTest, public ::testing::WithParamInterface<ResetLockedCase> {};

// The other launcher would go on writing into a game folder that no longer exists and report an
// installation over an empty GameMain. The reset says why it does not run and deletes nothing.
TEST_P(ResetLockedTest, DeletesNothingAndSaysWhy) {
    const ResetLockedBy by = GetParam().by;
    write_data_file(1, "0.9.0");
    install_game(install_folder_);
    write_file(game_folder() / "VXH_Patch.7z", "the other launcher's archive");
    write_file(data_folder() / "Assests" / "stray.txt", "left by the launcher");
    const fs::path lock_file = vxh::layout::lock_file(install_folder_);
    std::optional<ForkedChild> other;
    std::optional<RefusedLocks> refused;
    if (by == ResetLockedBy::another_launcher) {
        other.emplace([&lock_file](const ForkedChild::Side& child) {
            std::optional<FileLock> lock = FileLock::try_lock(lock_file);
            if (!lock) {
                _exit(3);
            }
            child.ready();
            child.wait_for_go();
            _exit(0);
        });
        ASSERT_TRUE(other->wait_ready());
    } else if (by == ResetLockedBy::lock_error) {
        fs::create_directories(lock_file);
    } else {
        refused.emplace(ENOSYS);
    }
    App& w = make_window();
    const json data_before = launch_data();
    const Buttons before = buttons(w);
    w.ResetButton->setEnabled(true);

    w.ResetButton->click();
    ASSERT_TRUE(wait_for([this] { return box_titled(kResetTitle).has_value(); }));
    ASSERT_TRUE(wait_until_quiet());

    ASSERT_EQ(box_titles(), (std::vector<std::string>{kResetTitle, "Error ! "}));
    const std::string message = box_titled("Error ! ")->message;
    if (by == ResetLockedBy::another_launcher) {
        EXPECT_EQ(message, "Another installation of the game is running in '" + game_folder().string() +
                               "'.\n Wait until it has finished, then try again.");
    } else if (by == ResetLockedBy::lock_error) {
        EXPECT_EQ(message.rfind("Error: ", 0), 0u) << message;
        EXPECT_NE(message.find(game_folder().string()), std::string::npos) << message;
        EXPECT_NE(message.find(std::strerror(EISDIR)), std::string::npos) << message;
    } else {
        EXPECT_EQ(message.rfind("Error: The file system of the game folder '" + game_folder().string() +
                                    "' does not support locking files",
                                0),
                  0u)
            << message;
    }
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "game");
    EXPECT_EQ(read_file(game_folder() / "VXH_Patch.7z"), "the other launcher's archive");
    EXPECT_TRUE(fs::exists(data_folder() / "Assests" / "stray.txt"));
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_EQ(buttons(w), (Buttons{before.play, before.download, before.select_path, true, before.update}));
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(critical_logged());
    if (other) {
        EXPECT_FALSE(FileLock::try_lock(lock_file).has_value()) << "the other launcher's lock was taken over";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetLockedTest,
                         ::testing::Values(ResetLockedCase{"AnotherLauncherHoldsTheLock",
                                                           ResetLockedBy::another_launcher},
                                           ResetLockedCase{"LockFileIsAFolder", ResetLockedBy::lock_error},
                                           ResetLockedCase{"FileSystemRefusesLocks", ResetLockedBy::locks_refused}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reset while a download flow is under way ----

enum class FlowAtReset {
    update_downloading,
    install_downloading,
    install_worker_before_its_job, // the worker holds the flow and is about to make its job
    // The archive's server accepts and never answers: every wait below is the 30 s time-out of a
    // request, three attempts of it, unless the reset cuts it short.
    update_first_contact,    // the job is being made: its first request (the size probe) waits
    update_connecting,       // first request answered; the job's start waits for its part
    update_between_attempts, // first request answered, then refused: the job waits to try again
};

struct ResetDuringFlowCase {
    const char* name;
    FlowAtReset flow;
};
void PrintTo(const ResetDuringFlowCase& c, std::ostream* os) {
    *os << c.name;
}

class ResetDuringFlowTest : public ResetPlayTest, public ::testing::WithParamInterface<ResetDuringFlowCase> {
protected:
    // Far below the minute or more the download would otherwise go on connecting.
    static constexpr int kPromptMs = 8000;
};

// The reset stops the download first (also one a worker is about to start, or one still connecting
// to a server that does not answer), then leaves no trace of it: no progress area, no Pause or
// Cancel button whose click would bring back the buttons of the state the window was built with,
// and the buttons of a game that is not installed.
TEST_P(ResetDuringFlowTest, StopsTheDownloadAndLeavesNoProgressArea) {
    const FlowAtReset flow = GetParam().flow;
    serve_slow_archive();
    FileBehaviour silent;
    silent.never_answer = true;
    FileBehaviour refusing;
    refusing.status = 500;
    switch (flow) {
    case FlowAtReset::update_first_contact:
        server_.set_file_behaviour(silent);
        break;
    case FlowAtReset::update_connecting:
        server_.change_file_at_request(2, game_archive_bytes(tmp_), silent);
        break;
    case FlowAtReset::update_between_attempts:
        server_.change_file_at_request(2, game_archive_bytes(tmp_), refusing);
        break;
    default:
        break;
    }
    const bool update = flow != FlowAtReset::install_downloading && flow != FlowAtReset::install_worker_before_its_job;
    if (update) {
        write_data_file(1, "0.9.0");
        install_game(install_folder_);
    } else {
        write_data_file(0);
    }
    App& w = make_window([flow](App::Timing& timing) {
        if (flow == FlowAtReset::install_worker_before_its_job) {
            timing.worker_wait = std::chrono::milliseconds(800);
        }
        if (flow == FlowAtReset::update_between_attempts) {
            timing.download.retry_wait = std::chrono::seconds(20);
        }
    });

    (update ? w.Update : w.Download_btn)->click();
    switch (flow) {
    case FlowAtReset::install_worker_before_its_job:
        ASSERT_TRUE(wait_for([&w] { return w.InstallingText->text() == "File configuration..."; }));
        ASSERT_EQ(w.download_manager.load(), nullptr);
        break;
    case FlowAtReset::update_first_contact:
        ASSERT_TRUE(wait_for([this] { return !server_.file_range_headers().empty(); }));
        break;
    case FlowAtReset::update_connecting:
        ASSERT_TRUE(wait_for([this, &w] {
            return w.download_status->text() == "Connecting to server..." && server_.file_range_headers().size() >= 2;
        }));
        break;
    case FlowAtReset::update_between_attempts:
        ASSERT_TRUE(wait_for([&w] { return w.download_status->text().startsWith("Connection timed out. Retrying"); }));
        break;
    default:
        ASSERT_TRUE(wait_until_transferring());
        break;
    }
    // Offered with the state the window was built with, or after an earlier failed download.
    w.ResetButton->setEnabled(true);
    w.ResetButton->click();
    ASSERT_TRUE(wait_for([this] { return box_titled(kResetTitle).has_value(); }));
    // The reset's own waits are short here: it ends once the download has stopped.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !window_ || window_->life()->leases_out() == 0; }, kPromptMs))
        << "the reset did not end within " << kPromptMs << " ms";
    ASSERT_TRUE(wait_until_quiet());
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_FALSE(fs::exists(game_folder()));
    EXPECT_EQ(launch_data()["game_status"], 0);
    EXPECT_TRUE(launch_data()["your_game_version"].is_null());
    EXPECT_FALSE(box_titled("Installation Complete").has_value());

    // The GAME_NOT_INSTALLED row of the state table, and nothing left of the download.
    EXPECT_EQ(buttons(w), (Buttons{false, true, true, false, false}));
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.InstallingText->isHidden());
    EXPECT_TRUE(w.download_status->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_EQ(w.version_game->text(), "Your Game Version: Game not installed");
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(taskbar().back().first, "noprogress");
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetDuringFlowTest,
    ::testing::Values(ResetDuringFlowCase{"UpdateDownloading", FlowAtReset::update_downloading},
                      ResetDuringFlowCase{"InstallDownloading", FlowAtReset::install_downloading},
                      ResetDuringFlowCase{"InstallWorkerBeforeItsJob", FlowAtReset::install_worker_before_its_job},
                      ResetDuringFlowCase{"UpdateWaitingForItsFirstAnswer", FlowAtReset::update_first_contact},
                      ResetDuringFlowCase{"UpdateConnecting", FlowAtReset::update_connecting},
                      ResetDuringFlowCase{"UpdateBetweenAttempts", FlowAtReset::update_between_attempts}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Play ----

class PlayTest : public ResetPlayTest {
protected:
    PlayTest() {
#ifndef _WIN32
        write_file(script_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_.string() + "'\n");
        ::chmod(script_.c_str(), 0755);
#endif
    }

    fs::path exe() const {
        return game_folder() / "GameMain" / "VXH" / "Game.exe";
    }
    // The paths the open command was asked to open, in order.
    std::vector<std::string> opened() const {
        std::vector<std::string> paths;
        if (!fs::exists(record_)) {
            return paths;
        }
        const std::string text = read_file(record_);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            paths.push_back(text.substr(start, end - start));
        }
        return paths;
    }

    fs::path script_ = tmp_.path() / "open.sh";
    fs::path record_ = tmp_.path() / "opened.txt";
    ScopedEnv open_command_{"VXH_OPEN_COMMAND", script_.string()};
};

struct LaunchCase {
    const char* name;
    InfoAnswer info;
    bool open_command_missing;  // the game cannot be started
    std::string console_prefix; // of the version line
};
void PrintTo(const LaunchCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayLaunchTest : public PlayTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(PlayLaunchTest, StartsTheGameAndClosesTheWindow) {
#ifdef _WIN32
    GTEST_SKIP() << "the open action is recorded through a shell script";
#endif
    const LaunchCase& c = GetParam();
    write_data_file(3, "1.0.0");
    install_game(install_folder_);
    std::optional<ScopedEnv> missing;
    if (c.open_command_missing) {
        missing.emplace("VXH_OPEN_COMMAND", (tmp_.path() / "no-such-program").string());
    }
    App& w = make_window();
    info_answer_ = c.info;
    CoutCapture console;

    w.Play_btn->click();
    ASSERT_TRUE(wait_for([this] { return window_.isNull(); }));

    EXPECT_TRUE(boxes().empty());
    const std::vector<std::string> lines = console.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(c.console_prefix, 0), 0u) << lines[0];
    if (c.open_command_missing) {
        EXPECT_TRUE(opened().empty());
    } else {
        ASSERT_TRUE(wait_for([this] { return !opened().empty(); }));
        EXPECT_EQ(opened(), std::vector<std::string>{exe().string()});
    }
    EXPECT_EQ(launch_data()["game_status"], 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayLaunchTest,
    ::testing::Values(LaunchCase{"GameUpToDate", InfoAnswer::normal, false, "Checking game version:  True"},
                      LaunchCase{"VersionCheckFails", InfoAnswer::unreadable, false, "Checking game version:  ERROR: "},
                      LaunchCase{"StartFailsWindowClosesAnyway", InfoAnswer::normal, true,
                                 "Checking game version:  True"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LaunchErrorCase {
    const char* name;
    std::string installed_version;
    bool api_down;
    bool game_present;
    bool no_path;
    bool not_json;
    std::string error;     // the box's text, or its beginning when it ends with a blank
    int status_after;      // "game_status" afterwards (-1: not readable)
    Buttons buttons_after; // play, download, select_path, reset, update
};
void PrintTo(const LaunchErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayLaunchErrorTest : public PlayTest, public ::testing::WithParamInterface<LaunchErrorCase> {};

TEST_P(PlayLaunchErrorTest, ExplainsAndOffersTheWayOut) {
    const LaunchErrorCase& c = GetParam();
    write_data_file(3, c.installed_version);
    if (c.game_present) {
        install_game(install_folder_);
    }
    App& w = make_window();
    if (c.api_down) {
        info_ok_ = false;
    }
    if (c.no_path) {
        store("path", nullptr);
    }
    if (c.not_json) {
        write_file(data_file(), "{ this is not JSON");
    }
    // Download and Select path stand enabled, so that a change to them shows.
    w.Download_btn->setEnabled(true);
    w.Select_path->setEnabled(true);

    w.Play_btn->click();
    flush();

    EXPECT_FALSE(window_.isNull());
    // Without a "path" the label refresh that ends the [0005] branch fails too, and says so.
    const std::vector<Box> shown = boxes();
    ASSERT_EQ(shown.size(), c.no_path ? 2u : 1u);
    for (const Box& box : shown) {
        EXPECT_EQ(box.title, "Error ! ");
    }
    if (c.no_path) {
        EXPECT_EQ(shown[1].message.rfind("Error: ", 0), 0u) << shown[1].message;
    }
    if (c.error.back() == ' ') {
        EXPECT_EQ(shown[0].message.rfind(c.error, 0), 0u) << shown[0].message;
    } else {
        EXPECT_EQ(shown[0].message, c.error);
    }
    if (c.status_after >= 0) {
        EXPECT_EQ(launch_data()["game_status"], c.status_after);
    }
    EXPECT_EQ(buttons(w), c.buttons_after);
    EXPECT_TRUE(opened().empty());
}

const std::string kError0006 = "Launch Error [0006]. Launcher find an update, please update the game.";
const std::string kError0005 = "Launch Error [0005]. We don't find the game, please reset to be able to play.";

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayLaunchErrorTest,
    ::testing::Values(
        // [0006]: Play off, Update and Reset on; Download and Select path untouched.
        LaunchErrorCase{
            "VersionsDiffer", "0.9.0", false, true, false, false, kError0006, 1, {false, true, true, true, true}},
        LaunchErrorCase{
            "ApiUnreachable", "1.0.0", true, true, false, false, kError0006, 1, {false, true, true, true, true}},
        // [0005]: Download, Play and Update off, Reset on; Select path untouched; status unchanged.
        LaunchErrorCase{
            "GameExeMissing", "1.0.0", false, false, false, false, kError0005, 3, {false, false, true, true, false}},
        LaunchErrorCase{
            "NoPathRecorded", "1.0.0", false, true, true, false, kError0005, 3, {false, false, true, true, false}},
        // A failure of a step: shown, and nothing is undone or changed.
        LaunchErrorCase{
            "DataFileNotJson", "1.0.0", false, true, false, true, "Error: ", -1, {true, true, true, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vxh::test
