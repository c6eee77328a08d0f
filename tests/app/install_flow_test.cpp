// The install flow from the Download click to the installed game, against a local API that serves
// a generated archive: the question and its refusals, the network and space checks, the progress
// reports, a server that stops telling its version during the download, a failing download (shown,
// logged, and its partial archive removed), and
// archives that cannot be installed.

#include "support/app_test_peer.h"
#include "support/download_window.h"

#include "app/placement.h"
#include "support/damaged_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace vxh::test {
namespace {

// The window with its flow helpers open to the tests.
using App = vxh::test::AppTestPeer;

// The question box's title in every flow here. Tests pass it to answer() and compare box titles
// with it, so it must match the window's text exactly, including the space before the question
// mark.
constexpr const char* kQuestionTitle = "Download ?";

// True when any recorded taskbar change carries the given state, whatever its percent; an empty
// list gives false. The failure test waits on it for "error", and the road test uses it to prove
// no error state appeared.
bool saw_state(const std::vector<std::pair<std::string, int>>& changes, const std::string& state) {
    return std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == state; });
}

// ---- The whole road ----

struct RoadCase {
    const char* name;
    // When true, the install folder written to the data file gets a trailing "/", so the same
    // install layout is expected with or without it.
    bool path_ends_with_separator;
    bool earlier_game; // GameMain already holds a game (e.g. left by an earlier install)
};
// Makes gtest print a case by its name alone instead of the struct's raw bytes in failure
// messages.
void PrintTo(const RoadCase& c, std::ostream* os) {
    *os << c.name;
}

// One full install per RoadCase, run against the fixture's local server.
class InstallRoadTest : public DownloadWindowTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(InstallRoadTest, DownloadClickEndsWithTheGameInstalledAndRecorded) {
    const RoadCase& c = GetParam();
    // The test expects the served archive to install a Game.exe holding the two-line "new game"
    // script checked below.
    serve_archive(game_archive_bytes(tmp_));
    // Status 0 with no recorded version; the folder argument is where the flow must install.
    write_data_file(0, nullptr, install_folder_ + (c.path_ends_with_separator ? "/" : ""));
    if (c.earlier_game) {
        // only_in_old.txt exists only in the old GameMain, so its absence afterwards shows
        // GameMain is replaced whole rather than merged.
        write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "old game");
        write_file(game_folder() / "GameMain" / "only_in_old.txt", "old");
    }
    App& w = make_window();
    // Changes recorded before the click are skipped below, so only the flow's own taskbar reports
    // are checked.
    const std::size_t taskbar_before = taskbar().size();

    w.Download_btn->click();
    // The completion box can appear before the worker has finished, so the test also waits for the
    // job to end before reading any state.
    ASSERT_TRUE(wait_for_box("Installation Complete"));
    ASSERT_TRUE(wait_until_job_ended());

    // The boxes: the question with the server's version, then the completion box.
    const std::vector<Box> shown = boxes();
    ASSERT_EQ(box_titles(), (std::vector<std::string>{kQuestionTitle, "Installation Complete"}));
    // The version in the question comes from the server's info answer; with the info query down it
    // reads "None" instead, as a refusal case shows.
    EXPECT_EQ(shown[0].message, "Do you want to install the game Vexhollow v 1.0.0 ? ");
    EXPECT_EQ(shown[0].options, (std::vector<std::string>{"Yes", "Cancel"}));
    EXPECT_EQ(shown[1].message, "The game has been successfully installed.");
    EXPECT_EQ(shown[1].icon, "check");
    EXPECT_EQ(shown[1].options, (std::vector<std::string>{"OK"}));

    // The install layout.
    const fs::path game = game_folder();
    ASSERT_TRUE(fs::is_regular_file(game / "GameMain" / "VXH" / "Game.exe"));
    EXPECT_EQ(read_file(game / "GameMain" / "VXH" / "Game.exe"), "#!/bin/sh\necho new game\n");
    // Nothing of the flow's work may remain beside GameMain: the archive, the extracted VXH
    // folder, .staging and GameMain.old are all gone.
    EXPECT_FALSE(fs::exists(game / "GameMain" / "only_in_old.txt"));
    EXPECT_FALSE(fs::exists(game / "VXH_Patch.7z"));
    EXPECT_FALSE(fs::exists(game / "VXH"));
    EXPECT_FALSE(fs::exists(game / ".staging"));
    EXPECT_FALSE(fs::exists(game / "GameMain.old"));

    // The data file.
    const json launch = launch_data();
    // Status 3 with the server's version is what a finished install records.
    EXPECT_EQ(launch["game_status"], 3);
    EXPECT_EQ(launch["your_game_version"], "1.0.0");

    // The window.
    EXPECT_EQ(buttons(w), (Buttons{true, false, false, true, false}));
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.InstallingText->isHidden());
    EXPECT_TRUE(w.download_status->isHidden());
    // The bar keeps its final value of 1.0 and the label keeps the last text the job set, though
    // both are hidden.
    EXPECT_DOUBLE_EQ(w.progress_value(), 1.0);
    EXPECT_EQ(w.InstallingText->text(), "Cleaning up...");
    // The Pause and Cancel buttons are deleted with the job, so the pointers that watched them are
    // null.
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    // The download manager is held atomically and is reset to null once the job ends.
    EXPECT_EQ(w.download_manager.load(), nullptr);
    EXPECT_EQ(w.version_game->text(), "Your Game Version: 1.0.0");
    // The connecting report moved the status label up, and nothing moved it back.
    app::PlaceInfo status_place;
    ASSERT_TRUE(app::placement_of(w.download_status, &status_place));
    EXPECT_DOUBLE_EQ(status_place.rely, 0.489);

    // The taskbar: from 0 "normal" through the progress to 100 "done".
    const auto changes = taskbar();
    ASSERT_GT(changes.size(), taskbar_before);
    // Only the reports after the click; the flow must report 0 in the normal state at some point
    // and end on 100 done, with no error state in between.
    const std::vector<std::pair<std::string, int>> during(changes.begin() + taskbar_before, changes.end());
    EXPECT_NE(std::find(during.begin(), during.end(), std::make_pair(std::string("normal"), 0)), during.end());
    EXPECT_EQ(during.back(), std::make_pair(std::string("done"), 100));
    EXPECT_FALSE(saw_state(during, "error"));

    EXPECT_FALSE(critical_logged());
}

// Test names take the case's name, such as
// Cases/InstallRoadTest.DownloadClickEndsWithTheGameInstalledAndRecorded/FreshInstallFolder.
INSTANTIATE_TEST_SUITE_P(Cases, InstallRoadTest,
                         ::testing::Values(RoadCase{"FreshInstallFolder", false, false},
                                           RoadCase{"InstallFolderEndingWithSeparator", true, false},
                                           RoadCase{"EarlierGameIsReplacedWhole", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The server stops answering the info query during the download ----

struct InfoLostCase {
    const char* name;
    // When true the flow starts from the Update button with version 0.9.0 and an old Game.exe
    // installed; otherwise from Download with status 0.
    bool update;
};
void PrintTo(const InfoLostCase& c, std::ostream* os) {
    *os << c.name;
}

class InfoLostTest : public DownloadWindowTest, public ::testing::WithParamInterface<InfoLostCase> {};

// Recording no version would make the next start see another version than the installed one and
// offer the whole download again: the version the flow was started for is recorded instead.
TEST_P(InfoLostTest, RecordsTheVersionTheFlowWasStartedFor) {
    const bool update = GetParam().update;
    // Free space is fixed at 100 GB, far above the 5 GB that the refusal case rejects, so the
    // space check passes whatever the test machine holds.
    SystemManager::free_space_query = [](const std::string&) { return std::uintmax_t{100000000000ULL}; };
    serve_archive(game_archive_bytes(tmp_));
    // The info query answers until the archive is asked for, and fails from then on.
    server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        if (req.path.find("VXH_Patch.7z") != std::string::npos) {
            info_ok_ = false;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    if (update) {
        write_data_file(1, "0.9.0");
        write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "old game");
    } else {
        write_data_file(0);
    }
    App& w = make_window();

    (update ? w.Update : w.Download_btn)->click();
    // Waiting for either box lets a failure end the wait early instead of timing out; the next
    // checks then require the completion box.
    ASSERT_TRUE(wait_for([this] { return box_titled("Installation Complete") || box_titled("Error ! "); }));
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_TRUE(box_titled("Installation Complete").has_value());
    // Shows the info query really was lost during the run, so the recorded version cannot have
    // come from a late answer.
    EXPECT_FALSE(info_ok_);
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "#!/bin/sh\necho new game\n");
    EXPECT_EQ(launch_data()["game_status"], 3);
    // 1.0.0 is the version the question showed before the archive request, since every info query
    // after it fails.
    EXPECT_EQ(launch_data()["your_game_version"], "1.0.0");
    EXPECT_EQ(w.version_game->text().toStdString(), "Your Game Version: 1.0.0");
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, InfoLostTest,
                         ::testing::Values(InfoLostCase{"Download", false}, InfoLostCase{"Update", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The worker stops before anything changes ----

struct RefusalCase {
    const char* name;
    // Runs after the window is made and the data file is snapshotted, just before the click; null
    // when a case needs no change.
    std::function<void(DownloadWindowTest&)> arrange;
    // An empty answer stands for the box being closed without choosing an option.
    std::optional<std::string> answer; // to the question
    std::string question;              // its expected text
    std::optional<std::string> error;  // the error box's expected text, if any
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallRefusalTest : public DownloadWindowTest, public ::testing::WithParamInterface<RefusalCase> {
public:
    // The static casts reach the fields through this class's own type; they hold because arrange
    // is only ever called with the running InstallRefusalTest.
    static void network_down(DownloadWindowTest& t) { static_cast<InstallRefusalTest&>(t).status_code_ = 503; }
    static void info_down(DownloadWindowTest& t) { static_cast<InstallRefusalTest&>(t).info_ok_ = false; }
};

TEST_P(InstallRefusalTest, NothingChanges) {
    const RefusalCase& c = GetParam();
    serve_archive(game_archive_bytes(tmp_));
    write_data_file(0);
    App& w = make_window();
    // Snapshots taken before arranging, so the checks prove the refused flow wrote neither the
    // data file nor a taskbar report.
    const json data_before = launch_data();
    const std::size_t taskbar_before = taskbar().size();
    if (c.arrange) {
        c.arrange(*this);
    }
    // Registers the arranged answer for the question title; an empty answer closes the box
    // instead.
    answer(kQuestionTitle, c.answer);

    w.Download_btn->click();
    // Error cases show two boxes, the question and then the error; the others show only the
    // question.
    const std::size_t expected_boxes = c.error ? 2 : 1;
    ASSERT_TRUE(wait_for([&] { return boxes().size() >= expected_boxes; }));
    // Reaching the box count alone could check too early, so the test also waits for the window to
    // settle before comparing.
    ASSERT_TRUE(wait_until_quiet());

    const std::vector<Box> shown = boxes();
    ASSERT_EQ(shown.size(), expected_boxes);
    EXPECT_EQ(shown[0].title, kQuestionTitle);
    EXPECT_EQ(shown[0].message, c.question);
    if (c.error) {
        EXPECT_EQ(shown[1].title, "Error ! ");
        EXPECT_EQ(shown[1].message, *c.error);
    }
    EXPECT_TRUE(w.Download_btn->isEnabled());
    EXPECT_TRUE(w.Select_path->isEnabled());
    EXPECT_FALSE(w.ResetButton->isEnabled());
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.InstallingText->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull() || w.Pause_btn->isHidden());
    EXPECT_EQ(w.download_manager.load(), nullptr);
    // The refused flow must not even create the game folder.
    EXPECT_FALSE(fs::exists(game_folder()));
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_EQ(taskbar().size(), taskbar_before);
}

// The question as asked with the server's version; the trailing space is part of the text.
const std::string kQuestion = "Do you want to install the game Vexhollow v 1.0.0 ? ";

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRefusalTest,
    ::testing::Values(RefusalCase{"QuestionAnsweredCancel", nullptr, "Cancel", kQuestion, std::nullopt},
                      RefusalCase{"QuestionBoxClosed", nullptr, std::nullopt, kQuestion, std::nullopt},
                      RefusalCase{"InfoQueryFailsVersionReadsNone", &InstallRefusalTest::info_down, "Cancel",
                                  "Do you want to install the game Vexhollow v None ? ", std::nullopt},
                      RefusalCase{"NetworkCheckFails", &InstallRefusalTest::network_down, "Yes", kQuestion,
                                  "Network problem detected ! Check your network or \n check VXH server status ! "},
                      RefusalCase{"NotMoreThanFiveGigabytesFree",
                                  [](DownloadWindowTest&) {
                                      // Exactly 5000000000 bytes: the case name says "not more
                                      // than" five gigabytes is refused, so the boundary value
                                      // itself must fail.
                                      SystemManager::free_space_query = [](const auto&) {
                                          return std::uintmax_t{5000000000ULL};
                                      };
                                  },
                                  "Yes", kQuestion,
                                  "Not enough disk space! The game requires at least 5GB of free space."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A download that fails ----

struct FailureCase {
    const char* name;
    // Chooses how serve_failing_archive makes the download fail.
    Failing how;
    const char* text;   // how the failure text begins
    const char* status; // the refusal the failure text names
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallDownloadFailureTest : public DownloadWindowTest, public ::testing::WithParamInterface<FailureCase> {};

// The failure is shown and logged, the Cancel button goes with the job, and what the download wrote
// is removed: the next one starts from zero.
TEST_P(InstallDownloadFailureTest, ShowsTheFailureAndOffersDownloadAgain) {
    const FailureCase& c = GetParam();
    // The failing server replaces the archive route, so no archive bytes are prepared here.
    serve_failing_archive(c.how);
    write_data_file(0);
    App& w = make_window();

    w.Download_btn->click();
    // No error box is shown for a failed download, so the test waits for the taskbar's error state
    // instead.
    ASSERT_TRUE(wait_for([&] { return saw_state(taskbar(), "error"); }));
    ASSERT_TRUE(wait_until_job_ended());

    const std::string failure = w.InstallingText->text().toStdString();
    // rfind with position 0 can only match at the start, so equality to 0 means the text begins
    // with the expected prefix.
    EXPECT_EQ(failure.rfind(c.text, 0), 0u) << failure;
    EXPECT_NE(failure.find(c.status), std::string::npos) << failure;
    // The logged text is the shown text with a fixed prefix, so both carry the same failure.
    EXPECT_THAT(errors_logged(), ::testing::Contains("Download error: " + failure));
    // The partial archive is removed, so the next download starts from zero.
    EXPECT_FALSE(fs::exists(game_folder() / "VXH_Patch.7z"));
    EXPECT_FALSE(w.InstallingText->isHidden());
    EXPECT_FALSE(w.progressbarD->isHidden());
    // The bar and the failure text stay visible, but the progress is reset to 0 and the status
    // label is emptied.
    EXPECT_DOUBLE_EQ(w.progress_value(), 0.0);
    EXPECT_EQ(w.download_status->text(), "");
    EXPECT_TRUE(w.Download_btn->isEnabled());
    EXPECT_TRUE(w.Select_path->isEnabled());
    EXPECT_TRUE(w.ResetButton->isEnabled());
    EXPECT_FALSE(w.Play_btn->isEnabled());
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    // The last taskbar report is the error state at 0 percent.
    EXPECT_EQ(taskbar().back(), std::make_pair(std::string("error"), 0));
    EXPECT_EQ(launch_data()["game_status"], 0);
    // Only the question box appears; the failure is shown in the InstallingText label.
    EXPECT_EQ(box_titles(), std::vector<std::string>{kQuestionTitle});
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallDownloadFailureTest,
                         ::testing::Values(FailureCase{"RefusedWhileTheJobIsMade", Failing::refused_while_made,
                                                       "Unable to connect: ", "404"},
                                           FailureCase{"FailsAfterTheFirstAnswer", Failing::refused_after_first_answer,
                                                       "Unable to connect: ", "500"},
                                           FailureCase{"FileChangesOnceStarted", Failing::file_changes_once_started,
                                                       "Download failed: ", "The file changed on the server"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Archives that cannot be installed ----

struct BrokenArchiveCase {
    const char* name;
    // Builds the served archive's bytes, using the temp directory for any files it needs.
    std::string (*bytes)(const TempDir&);
    std::string reason; // part of the error box's text
    // When true an old Game.exe is installed first, and it must survive the failed install
    // unchanged.
    bool earlier_game;
};
void PrintTo(const BrokenArchiveCase& c, std::ostream* os) {
    *os << c.name;
}

class InstallBrokenArchiveTest : public DownloadWindowTest, public ::testing::WithParamInterface<BrokenArchiveCase> {};

TEST_P(InstallBrokenArchiveTest, TakesTheErrorPathAndRecordsNothing) {
    const BrokenArchiveCase& c = GetParam();
    serve_archive(c.bytes(tmp_));
    write_data_file(0);
    if (c.earlier_game) {
        write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "old game");
    }
    App& w = make_window();
    const json data_before = launch_data();

    w.Download_btn->click();
    ASSERT_TRUE(wait_for_box("Error ! "));
    ASSERT_TRUE(wait_until_job_ended());

    const Box error = *box_titled("Error ! ");
    // The error box's text begins with "Installation failed: " and contains the case's reason.
    EXPECT_EQ(error.message.rfind("Installation failed: ", 0), 0u) << error.message;
    EXPECT_NE(error.message.find(c.reason), std::string::npos) << error.message;
    EXPECT_FALSE(box_titled("Installation Complete").has_value());
    EXPECT_EQ(launch_data(), data_before);

    const fs::path game = game_folder();
    EXPECT_FALSE(fs::exists(game / ".staging"));
    // An existing game must be left as it was; without one, no half-made GameMain may remain.
    if (c.earlier_game) {
        EXPECT_EQ(read_file(game / "GameMain" / "VXH" / "Game.exe"), "old game");
    } else {
        EXPECT_FALSE(fs::exists(game / "GameMain"));
    }

    EXPECT_TRUE(w.ResetButton->isEnabled());
    EXPECT_FALSE(w.Play_btn->isEnabled());
    // Unlike a failed download, Download and Select_path stay disabled here, and only Reset is
    // enabled.
    EXPECT_FALSE(w.Download_btn->isEnabled());
    EXPECT_FALSE(w.Select_path->isEnabled());
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.InstallingText->isHidden());
    EXPECT_TRUE(w.download_status->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_EQ(taskbar().back().first, "error");

    // Any err-level record starting with the prefix counts; |= keeps the flag once a match is
    // found.
    bool logged = false;
    for (const LogRecord& r : log_.records()) {
        logged |= r.level == spdlog::level::err && r.message.rfind("Error processing downloaded file: ", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

// Plain text, so extraction fails at once instead of partway through.
std::string not_an_archive(const TempDir&) {
    return "this is not a 7z archive, only text";
}
std::string wrong_top_folder(const TempDir& dir) {
    // The test expects this archive's top folder not to be VXH, which the flow refuses with "holds
    // no folder 'VXH'".
    return game_archive_bytes(dir, 0, "Game");
}
// The game's data fails its checksum: the archive reads, only the member's checksum tells.
std::string damaged_member(const TempDir& dir) {
    const std::string data = random_bytes(300000, 11);
    const std::string path = dir.str("damaged.7z");
    // Stored without compression, so the member's bytes appear unchanged in the archive and
    // with_flipped_member_byte can find them by content; the headers stay intact, and only the
    // member's CRC check fails.
    write_7z_archive(path,
                     {{"VXH", "", ArchiveEntry::Type::directory},
                      {"VXH/VXH/Game.exe", "#!/bin/sh\necho new game\n"},
                      {"VXH/VXH/Data/pak00.bin", data}},
                     ArchiveCompression::store);
    std::string bytes = with_flipped_member_byte(read_file(path), data);
    // The temporary archive is removed; only its bytes are served.
    fs::remove(path);
    return bytes;
}

// The two cases beside an installed game check that a failed install leaves the old game as it
// was.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallBrokenArchiveTest,
    ::testing::Values(BrokenArchiveCase{"NotAnArchive", &not_an_archive, "could not be extracted", false},
                      BrokenArchiveCase{"NotAnArchiveBesideAnInstalledGame", &not_an_archive, "could not be extracted",
                                        true},
                      BrokenArchiveCase{"NoTopFolderVXH", &wrong_top_folder, "holds no folder 'VXH'", false},
                      BrokenArchiveCase{"ChecksumMismatchInAMember", &damaged_member,
                                        "could not be extracted: VXH/VXH/Data/pak00.bin: 7-Zip bad CRC", false},
                      BrokenArchiveCase{"ChecksumMismatchBesideAnInstalledGame", &damaged_member, "bad CRC", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vxh::test
