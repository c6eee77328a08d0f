// The update flow from the Update click, against a local API that serves a generated archive: the
// checks that stop it, a completed update that replaces the installed game, what the window shows
// while it downloads, a cancelled update that keeps the installed game, and a failed download (logged,
// its partial archive removed, the installed game kept).

#include "support/app_test_peer.h"
#include "support/download_window.h"

#include "app/placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>

namespace vxh::test {
namespace {

// The window with its flow helpers open to the tests.
using App = vxh::test::AppTestPeer;

constexpr const char* kInstalledGame = "installed game";

class UpdateTest : public DownloadWindowTest {
protected:
    UpdateTest() {
        // Room for an update whatever this machine's disk holds; cases that need less set their own.
        SystemManager::free_space_query = [](const std::string&) { return std::uintmax_t{100000000000ULL}; };
        // The next `odd_info_answers_` info queries get an answer the version check cannot read.
        server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const bool info = req.path.size() >= 5 && req.path.compare(req.path.size() - 5, 5, "/info") == 0;
            if (info && odd_info_answers_.fetch_sub(1) > 0) {
                res.set_content("42", "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }

    // A game installed by an earlier version, waiting for its update.
    void install_old_game(int stored_status = 1, const std::string& installed_version = "0.9.0") {
        write_data_file(stored_status, installed_version);
        write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", kInstalledGame);
        write_file(game_folder() / "GameMain" / "only_in_old.txt", "old");
    }

    std::vector<std::string> game_folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(game_folder())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static app::PlaceInfo place_of(const QWidget* w) {
        app::PlaceInfo info;
        EXPECT_TRUE(app::placement_of(w, &info));
        return info;
    }

    std::atomic<int> odd_info_answers_{0};
};

// ---- The checks stop the worker before anything changes ----

struct RefusalCase {
    const char* name;
    std::string installed_version;
    std::uintmax_t free_bytes;
    bool network_down;
    std::string error;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateRefusalTest : public UpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UpdateRefusalTest, ShowsTheErrorAndChangesNothing) {
    const RefusalCase& c = GetParam();
    serve_archive(game_archive_bytes(tmp_));
    install_old_game(1, c.installed_version);
    SystemManager::free_space_query = [free = c.free_bytes](const std::string&) { return free; };
    App& w = make_window();
    if (c.network_down) {
        status_code_ = 503;
    }
    const json data_before = launch_data();
    const std::size_t taskbar_before = taskbar().size();

    w.Update->click();
    ASSERT_TRUE(wait_for([this] { return !boxes().empty(); }));
    ASSERT_TRUE(wait_until_quiet());

    // No question: the error box is the only one.
    const std::vector<Box> shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Error ! ");
    EXPECT_EQ(shown[0].message, c.error);

    EXPECT_TRUE(w.Update->isEnabled());
    EXPECT_TRUE(w.ResetButton->isEnabled());
    EXPECT_FALSE(w.Play_btn->isEnabled());
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.InstallingText->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull() || w.Pause_btn->isHidden());
    EXPECT_EQ(w.download_manager.load(), nullptr);
    EXPECT_EQ(game_folder_entries(), std::vector<std::string>{"GameMain"});
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_EQ(taskbar().size(), taskbar_before);
}

constexpr std::uintmax_t kPlenty = 100000000000ULL;

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateRefusalTest,
    ::testing::Values(RefusalCase{"NetworkCheckFails", "0.9.0", kPlenty, true,
                                  "Network problem detected ! Check your network or \n check VXH server status ! "},
                      // Enough for an install (more than 5 GB), not for an update.
                      RefusalCase{"SixGigabytesFree", "0.9.0", 6000000000ULL, false,
                                  "Not enough disk space for the update!"},
                      RefusalCase{"ExactlyEightGigabytesFree", "0.9.0", 8000000000ULL, false,
                                  "Not enough disk space for the update!"},
                      RefusalCase{"GameUpToDate", "1.0.0", kPlenty, false,
                                  "The game is up to date !\n Reset the game if you have any problems."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A completed update replaces the installed game ----

struct RoadCase {
    const char* name;
    int odd_info_answers; // the version check fails with an "ERROR: " text
};
void PrintTo(const RoadCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateRoadTest : public UpdateTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(UpdateRoadTest, NewGameTakesThePlaceOfTheOld) {
    serve_archive(game_archive_bytes(tmp_));
    install_old_game();
    // One byte over the update's need is enough.
    SystemManager::free_space_query = [](const std::string&) { return std::uintmax_t{8000000001ULL}; };
    App& w = make_window();
    odd_info_answers_ = GetParam().odd_info_answers;

    w.Update->click();
    ASSERT_TRUE(wait_for_box("Installation Complete"));
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_EQ(box_titles(), std::vector<std::string>{"Installation Complete"});

    const fs::path game = game_folder();
    EXPECT_EQ(read_file(game / "GameMain" / "VXH" / "Game.exe"), "#!/bin/sh\necho new game\n");
    EXPECT_FALSE(fs::exists(game / "GameMain" / "only_in_old.txt"));
    EXPECT_EQ(game_folder_entries(), std::vector<std::string>{"GameMain"});

    const json launch = launch_data();
    EXPECT_EQ(launch["game_status"], 3);
    EXPECT_EQ(launch["your_game_version"], "1.0.0");

    EXPECT_EQ(buttons(w), (Buttons{true, false, false, true, false}));
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_DOUBLE_EQ(place_of(w.progressbarD).rely, 0.45);
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_EQ(w.version_game->text(), "Your Game Version: 1.0.0");
    EXPECT_EQ(taskbar().back(), std::make_pair(std::string("done"), 100));
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRoadTest,
                         ::testing::Values(RoadCase{"VersionsDiffer", 0}, RoadCase{"VersionCheckFails", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- While it downloads, and a cancel ----

TEST_F(UpdateTest, ShowsItsOwnProgressAreaThenCancelKeepsTheInstalledGame) {
    serve_slow_archive();
    install_old_game();
    App& w = make_window();
    const json data_before = launch_data();
    const QImage window_pause_picture = button_picture(w.Pause_btn);
    // As after an earlier flow: no Cancel button, so the update makes its own.
    w.destroy_Cancel_btn();
    flush();

    w.Update->click();
    ASSERT_TRUE(wait_until_transferring());
    flush();

    EXPECT_TRUE(boxes().empty());
    EXPECT_TRUE(w.download_is_update);
    EXPECT_FALSE(w.progressbarD->isHidden());
    EXPECT_DOUBLE_EQ(place_of(w.progressbarD).rely, 0.45);
    // The label was never set: on the window's first flow it still reads "Installing...".
    EXPECT_FALSE(w.InstallingText->isHidden());
    EXPECT_EQ(w.InstallingText->text(), "Installing...");
    EXPECT_EQ(buttons(w), (Buttons{false, false, false, true, false}));

    ASSERT_FALSE(w.Pause_btn.isNull());
    EXPECT_FALSE(w.Pause_btn->isHidden());
    EXPECT_EQ(button_picture(w.Pause_btn), window_pause_picture);
    EXPECT_EQ(place_of(w.Pause_btn).rely, 0.44);
    ASSERT_FALSE(w.Cancel_btn.isNull());
    EXPECT_FALSE(w.Cancel_btn->isHidden());
    EXPECT_EQ(w.Cancel_btn->size(), QSize(15, 15));
    EXPECT_EQ(button_picture(w.Cancel_btn), icon("close-icon.png", 18));
    EXPECT_DOUBLE_EQ(place_of(w.Cancel_btn).relx, 0.685);
    EXPECT_DOUBLE_EQ(place_of(w.Cancel_btn).rely, 0.44);
    ASSERT_TRUE(fs::exists(game_folder() / "VXH_Patch.7z"));

    const auto job = w.download_manager.load();
    w.Cancel_btn->click();
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_TRUE(job->is_cancelled);
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), kInstalledGame);
    EXPECT_TRUE(fs::exists(game_folder() / "GameMain" / "only_in_old.txt"));
    EXPECT_EQ(game_folder_entries(), std::vector<std::string>{"GameMain"});
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_TRUE(w.Update->isEnabled());
    EXPECT_TRUE(w.ResetButton->isEnabled());
    EXPECT_FALSE(w.Play_btn->isEnabled());
    EXPECT_FALSE(critical_logged());
}

// ---- A failed download ----

struct FailureCase {
    const char* name;
    Failing how;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateDownloadFailureTest : public UpdateTest, public ::testing::WithParamInterface<FailureCase> {};

// The installed game stays; the failure is logged and the partial archive removed.
TEST_P(UpdateDownloadFailureTest, KeepsTheInstalledGameAndLeavesUpdateOff) {
    serve_failing_archive(GetParam().how);
    install_old_game();
    App& w = make_window();
    const json data_before = launch_data();

    w.Update->click();
    ASSERT_TRUE(wait_for_taskbar_state("error"));
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_TRUE(boxes().empty());
    const std::string failure = w.InstallingText->text().toStdString();
    EXPECT_TRUE(failure.rfind("Unable to connect: ", 0) == 0 || failure.rfind("Download failed", 0) == 0) << failure;
    EXPECT_THAT(errors_logged(), ::testing::Contains("Download error: " + failure));
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), kInstalledGame);
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "only_in_old.txt"), "old");
    EXPECT_FALSE(fs::exists(game_folder() / "VXH_Patch.7z"));
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_EQ(buttons(w), (Buttons{false, true, true, true, false}));
    EXPECT_EQ(w.download_manager.load(), nullptr);
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateDownloadFailureTest,
                         ::testing::Values(FailureCase{"RefusedWhileTheJobIsMade", Failing::refused_while_made},
                                           FailureCase{"FailsAfterTheFirstAnswer", Failing::refused_after_first_answer},
                                           FailureCase{"FileChangesOnceStarted", Failing::file_changes_once_started}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vxh::test
