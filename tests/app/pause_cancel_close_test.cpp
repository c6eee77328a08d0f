// Pause, cancel and close of a running download, against a local API that serves the game archive
// slowly enough to act on it: the Pause button's pictures and the taskbar, a cancel while running
// or paused and its refusals, a cancel after a failed download, a cancelled update that keeps the
// installed game, a cancel's clean-up that keeps another launcher out until it is done, and
// closing the window with a download under way.

#include "support/app_test_peer.h"
#include "support/download_window.h"
#include "support/forked_child.h"

#include "Class/game_install.h"
#include "platform/file_lock.h"

#include <QApplication>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace vxh::test {
namespace {

// Presses the option of the modal box once it is up; retries from the event loop until then.
void answer_box_with(const QString& option) {
    if (QWidget* box = QApplication::activeModalWidget()) {
        for (auto* button : box->findChildren<QPushButton*>()) {
            if (button->text() == option) {
                button->click();
                return;
            }
        }
    }
    QTimer::singleShot(10, [option] { answer_box_with(option); });
}

// The window with its flow helpers open to the tests.
using App = vxh::test::AppTestPeer;

constexpr const char* kCancelTitle = "Cancel the download ?";
constexpr const char* kCloseTitle = "Installation in Progress";

// An install of the slowly served archive, under way.
class SlowDownloadTest : public DownloadWindowTest {
protected:
    // Download clicked, question answered, job transferring.
    App& start_install(const std::function<void(App::Timing&)>& adjust = {}) {
        serve_slow_archive();
        write_data_file(0);
        App& w = make_window(adjust);
        w.Download_btn->click();
        EXPECT_TRUE(wait_until_transferring());
        flush();
        return w;
    }
};

TEST_F(SlowDownloadTest, PauseTogglesPictureTaskbarAndTransfer) {
    App& w = start_install();
    const auto job = w.download_manager.load();
    ASSERT_NE(job, nullptr);
    ASSERT_FALSE(w.Pause_btn.isNull());
    EXPECT_EQ(button_picture(w.Pause_btn), icon("pause-icon.png", 15));

    w.Pause_btn->click();
    EXPECT_EQ(job->downloader_status(), "paused");
    EXPECT_EQ(button_picture(w.Pause_btn), icon("play-icon2.png", 15));
    EXPECT_EQ(w.Pause_btn->text(), "");
    EXPECT_EQ(taskbar().back().first, "warning");

    w.Pause_btn->click();
    EXPECT_EQ(job->downloader_status(), "downloading");
    EXPECT_EQ(button_picture(w.Pause_btn), icon("pause-icon.png", 15));
    EXPECT_EQ(taskbar().back().first, "normal");
}

// ---- Cancel of an install ----

// Where the download is when Cancel is clicked. While connecting, the archive's server answers the
// job's first request and then nothing (each wait would be a 30 s time-out, three attempts), or
// refuses and the job waits 20 s before its next attempt.
enum class CancelAt { running, paused, connecting, between_attempts };

struct CancelCase {
    const char* name;
    CancelAt at;
};
void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelInstallTest : public SlowDownloadTest, public ::testing::WithParamInterface<CancelCase> {
protected:
    App& start_connecting_install(CancelAt at) {
        serve_slow_archive();
        FileBehaviour later;
        later.never_answer = at == CancelAt::connecting;
        later.status = at == CancelAt::between_attempts ? 500 : 200;
        server_.change_file_at_request(2, game_archive_bytes(tmp_), later);
        write_data_file(0);
        App& w = make_window([](App::Timing& timing) { timing.download.retry_wait = std::chrono::seconds(20); });
        w.Download_btn->click();
        EXPECT_TRUE(wait_for([this, &w, at] {
            const QString shown = w.download_status->text();
            return at == CancelAt::connecting
                       ? shown == "Connecting to server..." && server_.file_range_headers().size() >= 2
                       : shown.startsWith("Connection timed out. Retrying (1/3)");
        }));
        EXPECT_TRUE(wait_for([&w] { return !w.Cancel_btn.isNull() && w.Cancel_btn->isVisible(); }));
        flush();
        return w;
    }
};

TEST_P(CancelInstallTest, RemovesTheGameFolderAndOffersDownloadAgain) {
    const CancelAt at = GetParam().at;
    const bool connecting = at == CancelAt::connecting || at == CancelAt::between_attempts;
    App& w = connecting ? start_connecting_install(at) : start_install();
    const auto job = w.download_manager.load();
    ASSERT_NE(job, nullptr);
    if (at == CancelAt::paused) {
        w.Pause_btn->click();
        ASSERT_EQ(job->downloader_status(), "paused");
    }
    ASSERT_TRUE(fs::exists(game_folder()));
    const json data_before = launch_data();

    w.Cancel_btn->click();
    // Far below the time the job would otherwise go on connecting.
    ASSERT_TRUE(QTest::qWaitFor([this] { return window_->download_manager.load() == nullptr; }, 8000))
        << "the job did not end within 8 s of the cancel";
    ASSERT_TRUE(wait_until_job_ended());

    const auto question = box_titled(kCancelTitle);
    ASSERT_TRUE(question.has_value());
    EXPECT_EQ(question->message, "The download is still in progress. Do you want to cancel and lose all progress ? ");
    EXPECT_TRUE(job->is_cancelled);
    EXPECT_FALSE(fs::exists(game_folder()));
    EXPECT_EQ(launch_data(), data_before);

    EXPECT_EQ(buttons(w), (Buttons{false, true, true, true, false}));
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.InstallingText->isHidden());
    EXPECT_TRUE(w.download_status->isHidden());
    EXPECT_EQ(w.InstallingText->text(), "Download cancelled by user.");
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(taskbar().back(), std::make_pair(std::string("error"), 0));
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelInstallTest,
                         ::testing::Values(CancelCase{"WhileRunning", CancelAt::running},
                                           CancelCase{"WhilePaused", CancelAt::paused},
                                           CancelCase{"WhileConnecting", CancelAt::connecting},
                                           CancelCase{"BetweenStartAttempts", CancelAt::between_attempts}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records when the main window was painted and what it showed then, and when the message box
// went away (UI thread).
class PaintLog : public QObject {
public:
    using Clock = std::chrono::steady_clock;
    struct Paint {
        Clock::time_point at;
        bool shows_the_cancel; // busy cursor, Reset disabled
    };

    explicit PaintLog(App& window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintLog() override { qApp->removeEventFilter(this); }

    std::vector<Paint> paints;
    std::optional<Clock::time_point> box_hidden;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (!object->isWidgetType()) {
            return false;
        }
        auto* widget = static_cast<QWidget*>(object);
        if (event->type() == QEvent::Paint && widget->window() == &window_) {
            paints.push_back(
                {Clock::now(), window_.cursor().shape() == Qt::WaitCursor && !window_.ResetButton->isEnabled()});
        } else if (event->type() == QEvent::Hide && widget->objectName() == "vxhMessageBox" && !box_hidden) {
            box_hidden = Clock::now();
        }
        return false;
    }

private:
    App& window_;
};

// The cancel keeps its waits (3 s before the game folder goes, 0.5 s at the end), but the answered
// question is gone and the window shows the cancel under way before they start.
TEST_F(SlowDownloadTest, CancelRepaintsTheWindowBeforeItsWaits) {
    constexpr auto kDeleteWait = std::chrono::milliseconds(600);
    constexpr auto kCancelWait = std::chrono::milliseconds(300);
    App& w = start_install([&](App::Timing& timing) {
        timing.delete_wait = kDeleteWait;
        timing.cancel_wait = kCancelWait;
    });
    ASSERT_FALSE(w.Cancel_btn.isNull());
    // The real question box, answered "Yes" as soon as it is up.
    gui::set_message_box_responder(nullptr);
    QTimer::singleShot(0, [] { answer_box_with("Yes"); });
    PaintLog log(w);

    const auto start = PaintLog::Clock::now();
    w.Cancel_btn->click();
    const auto end = PaintLog::Clock::now();
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_GE(end - start, kDeleteWait + kCancelWait);
    ASSERT_TRUE(log.box_hidden.has_value());
    bool shown_before_the_waits = false;
    for (const PaintLog::Paint& paint : log.paints) {
        shown_before_the_waits |=
            paint.at > *log.box_hidden && paint.shows_the_cancel && end - paint.at >= kDeleteWait + kCancelWait;
    }
    EXPECT_TRUE(shown_before_the_waits) << log.paints.size() << " paints";
    EXPECT_FALSE(fs::exists(game_folder()));
}

struct RefusedCancelCase {
    const char* name;
    std::optional<std::string> answer;
};
void PrintTo(const RefusedCancelCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedCancelTest : public SlowDownloadTest, public ::testing::WithParamInterface<RefusedCancelCase> {};

TEST_P(RefusedCancelTest, DownloadGoesOn) {
    App& w = start_install();
    const auto job = w.download_manager.load();
    answer(kCancelTitle, GetParam().answer);

    w.Cancel_btn->click();
    flush();

    EXPECT_TRUE(box_titled(kCancelTitle).has_value());
    EXPECT_FALSE(job->is_cancelled);
    EXPECT_EQ(w.download_manager.load(), job);
    EXPECT_NE(job->downloader_status(), "finished");
    EXPECT_TRUE(fs::exists(game_folder()));
    EXPECT_FALSE(w.Cancel_btn.isNull());
    EXPECT_FALSE(w.Pause_btn.isNull());
    EXPECT_FALSE(w.progressbarD->isHidden());
    EXPECT_FALSE(w.Download_btn->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedCancelTest,
                         ::testing::Values(RefusedCancelCase{"AnsweredCancel", "Cancel"},
                                           RefusedCancelCase{"BoxClosed", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadWindowTest, CancelAfterAFailedDownloadOnlyRefreshesTheButtons) {
    serve_archive(game_archive_bytes(tmp_));
    fail_archive_after_first_request();
    write_data_file(0);
    App& w = make_window();
    w.Download_btn->click();
    ASSERT_TRUE(wait_for_taskbar_state("error"));
    ASSERT_TRUE(wait_until_job_ended());
    ASSERT_FALSE(w.Cancel_btn.isNull());
    w.Download_btn->setEnabled(false);
    w.Select_path->setEnabled(false);

    w.Cancel_btn->click();
    flush();

    EXPECT_TRUE(box_titled(kCancelTitle).has_value());
    EXPECT_FALSE(w.Cancel_btn.isNull()); // it stays
    EXPECT_TRUE(w.Download_btn->isEnabled());
    EXPECT_TRUE(w.Select_path->isEnabled());
    EXPECT_TRUE(fs::exists(game_folder())); // nothing was running, so nothing is deleted
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
}

// ---- Cancel of an update ----

struct CancelUpdateCase {
    const char* name;
    int stored_status; // 1: update offered at start-up; 3: offered later by Play
};
void PrintTo(const CancelUpdateCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelUpdateTest : public SlowDownloadTest, public ::testing::WithParamInterface<CancelUpdateCase> {};

TEST_P(CancelUpdateTest, KeepsTheInstalledGameAndOffersTheUpdateAgain) {
    serve_slow_archive();
    write_data_file(GetParam().stored_status, "0.9.0");
    write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "installed game");
    App& w = make_window();
    const json data_before = launch_data();

    // What the Update worker does once its checks have passed.
    w.show_progress_area(0.45);
    w.Update->setEnabled(false);
    w.show_Pause_btn();
    ASSERT_NE(w.start_game_download(install_folder_, true), nullptr);
    w.show_Cancel_btn(18);
    ASSERT_TRUE(wait_until_transferring());
    const auto job = w.download_manager.load();
    ASSERT_TRUE(fs::exists(game_folder() / "VXH_Patch.7z"));

    w.Cancel_btn->click();
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_TRUE(job->is_cancelled);
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "installed game");
    EXPECT_FALSE(fs::exists(game_folder() / "VXH_Patch.7z"));
    EXPECT_EQ(launch_data(), data_before);

    EXPECT_EQ(buttons(w), (Buttons{false, false, false, true, true}));
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelUpdateTest,
                         ::testing::Values(CancelUpdateCase{"UpdateOfferedAtStart", 1},
                                           CancelUpdateCase{"UpdateOfferedByPlay", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Another launcher waits for the game folder ----

struct CleanUpCase {
    const char* name;
    bool update;
};
void PrintTo(const CleanUpCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelCleanUpTest : public SlowDownloadTest, public ::testing::WithParamInterface<CleanUpCase> {};

// The cancelled download's final report comes while the cancel still waits to delete: were the game
// folder's lock given back then, another launcher could start its own download there, and the
// clean-up would delete that launcher's archive and staging folder under it.
TEST_P(CancelCleanUpTest, KeepsTheLockUntilItsCleanUpIsDone) {
    const bool update = GetParam().update;
    SystemManager::free_space_query = [](const std::string&) { return std::uintmax_t{100000000000ULL}; };
    serve_slow_archive();
    if (update) {
        write_data_file(1, "0.9.0");
        write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "installed game");
    } else {
        write_data_file(0);
    }
    App& w = make_window([](App::Timing& timing) { timing.delete_wait = std::chrono::milliseconds(1000); });
    // Forked before this window holds the lock, so that the child shares none of its descriptors.
    ForkedChild other([this](const ForkedChild::Side& child) {
        child.wait_for_go();
        for (;;) {
            try {
                if (std::optional<FileLock> lock = GameInstall::lock_game_folder(install_folder_)) {
                    write_file(game_folder() / "VXH_Patch.7z", "the other launcher's archive");
                    write_file(game_folder() / ".staging" / "VXH" / "part.bin", "the other launcher's member");
                    child.ready();
                    for (;;) {
                        pause();
                    }
                }
            } catch (const std::exception&) {
                // the game folder is being deleted: try again
            }
            usleep(5000);
        }
    });

    (update ? w.Update : w.Download_btn)->click();
    ASSERT_TRUE(wait_until_transferring());
    flush();
    other.go(); // from now on the other launcher tries to take the lock
    w.Cancel_btn->click();
    ASSERT_TRUE(other.wait_ready(kWaitMs));
    ASSERT_TRUE(wait_until_job_ended());

    ASSERT_TRUE(fs::is_regular_file(game_folder() / "VXH_Patch.7z")) << "deleted under the other launcher";
    ASSERT_TRUE(fs::is_regular_file(game_folder() / ".staging" / "VXH" / "part.bin"))
        << "deleted under the other launcher";
    EXPECT_EQ(read_file(game_folder() / "VXH_Patch.7z"), "the other launcher's archive");
    if (update) {
        EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "installed game");
    }
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelCleanUpTest,
                         ::testing::Values(CleanUpCase{"CancelledInstall", false},
                                           CleanUpCase{"CancelledUpdate", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Closing the window ----

struct CloseCase {
    const char* name;
    std::optional<std::string> answer;
    bool closes;
};
void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

class CloseDuringDownloadTest : public SlowDownloadTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringDownloadTest, WarnsThenKeepsOrCancels) {
    const CloseCase& c = GetParam();
    App& w = start_install();
    const auto job = w.download_manager.load();
    ASSERT_NE(job, nullptr);
    answer(kCloseTitle, c.answer);

    w.close();
    flush();

    const auto warning = box_titled(kCloseTitle);
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(warning->message, "Warning: You are trying to close the window while an installation is in "
                                "progress. All progress will be lost if you close it.");
    EXPECT_EQ(warning->icon, "warning");
    EXPECT_EQ(warning->options, (std::vector<std::string>{"Cancel", "Ok"}));

    if (!c.closes) {
        EXPECT_FALSE(window_.isNull());
        EXPECT_TRUE(window_->isVisible());
        EXPECT_FALSE(job->is_cancelled);
        EXPECT_EQ(window_->download_manager.load(), job);
        return;
    }
    ASSERT_TRUE(wait_for([this] { return window_.isNull(); }));
    EXPECT_TRUE(job->is_cancelled);
    // The job reports its end to a window that is gone: nothing happens, nothing crashes.
    ASSERT_TRUE(wait_for([] { return vxh::daemon_threads_running() == 0; }));
    EXPECT_TRUE(fs::exists(game_folder())); // closing deletes nothing
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseDuringDownloadTest,
                         ::testing::Values(CloseCase{"AnsweredCancelKeepsIt", "Cancel", false},
                                           CloseCase{"AnsweredOkCancelsIt", "Ok", true},
                                           CloseCase{"BoxClosedCancelsIt", std::nullopt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadWindowTest, CloseWithoutDownloadClosesAtOnce) {
    write_data_file(0);
    make_window();
    window_->close();
    ASSERT_TRUE(wait_for([this] { return window_.isNull(); }));
    EXPECT_TRUE(boxes().empty());
}

// The game archive with many small members: made at once, it takes a while to extract, long
// enough to close the window while it runs.
std::string archive_of_many_members(const TempDir& dir) {
    std::vector<ArchiveEntry> entries = {{"VXH/VXH/Game.exe", "#!/bin/sh\necho new game\n"}};
    for (int i = 0; i < 30000; ++i) {
        entries.push_back({"VXH/VXH/Data/a/b/c/f" + std::to_string(i) + ".txt", "x"});
    }
    const std::string path = dir.str("many.7z");
    write_7z_archive(path, entries);
    std::string bytes = read_file(path);
    fs::remove(path);
    return bytes;
}

// Closing while the extraction really runs stops it where it is: the staging folder goes, the
// archive stays, nothing is recorded, and the download thread ends.
TEST_F(DownloadWindowTest, ClosingDuringTheExtractionStopsIt) {
    serve_archive(archive_of_many_members(tmp_));
    write_data_file(0);
    App& w = make_window();
    const json data_before = launch_data();
    CoutCapture out;

    w.Download_btn->click();
    ASSERT_TRUE(wait_for([this] { return fs::exists(game_folder() / ".staging" / "VXH" / "VXH" / "Data"); }));
    w.close();
    ASSERT_TRUE(wait_for([this] { return window_.isNull(); }));
    ASSERT_TRUE(wait_for([] { return vxh::daemon_threads_running() == 0; }));

    EXPECT_THAT(out.lines(), ::testing::Contains("\u274c Error extracting .7z file: the extraction was stopped"));
    EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("successfully extracted")));
    EXPECT_FALSE(fs::exists(game_folder() / ".staging"));
    EXPECT_FALSE(fs::exists(game_folder() / "GameMain"));
    EXPECT_TRUE(fs::exists(game_folder() / "VXH_Patch.7z"));
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_FALSE(box_titled("Installation Complete").has_value());
    EXPECT_FALSE(box_titled("Error ! ").has_value());
    EXPECT_FALSE(critical_logged());
}

// Closing while the archive is extracted: the window is gone, so the installation stops before
// the game is put in place and nothing is recorded; the archive stays for the next try.
TEST_F(DownloadWindowTest, ClosingDuringThePostProcessingStopsBeforeTheGameIsPutInPlace) {
    write_data_file(0);
    write_file(game_folder() / "VXH_Patch.7z", game_archive_bytes(tmp_));
    App& w = make_window();
    const json data_before = launch_data();

    w.life()->begin_closing();
    w.process_downloaded_file();

    EXPECT_FALSE(fs::exists(game_folder() / "GameMain"));
    EXPECT_FALSE(fs::exists(game_folder() / ".staging"));
    EXPECT_TRUE(fs::exists(game_folder() / "VXH_Patch.7z"));
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_TRUE(boxes().empty());
}

} // namespace
} // namespace vxh::test
