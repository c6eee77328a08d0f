// Pause, cancel and close of a running download, against a local API that serves the game archive
// slowly enough to act on it: the Pause button's pictures and the taskbar, a cancel at every stage
// from the worker's first step to the transfer and its refusals, a cancel that meets the download's
// end, the next download's cancel after a failed one, a cancelled update that keeps the installed
// game, a cancel's clean-up that keeps another launcher out until it is done, and closing the
// window with a download under way.

#include "support/app_test_peer.h"
#include "support/download_window.h"
#include "support/forked_child.h"
#include "support/held_downloader.h"

#include "Class/game_install.h"
#include "platform/file_lock.h"
#include "platform/segmented_downloader.h"

#include <QApplication>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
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

// Where the download is when Cancel is clicked. Before the job exists: the worker still prepares
// (a long wait after making the game folder), or the job's first request (the size probe, made
// while the job is made) waits for a server that never answers. While connecting, the archive's
// server answers that first request and then nothing (each wait would be a 30 s time-out, three
// attempts), or refuses and the job waits 20 s before its next attempt.
enum class CancelAt { running, paused, preparing, probing, connecting, between_attempts };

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
        later.never_answer = at == CancelAt::connecting || at == CancelAt::probing;
        later.status = at == CancelAt::between_attempts ? 500 : 200;
        server_.change_file_at_request(at == CancelAt::probing ? 1 : 2, game_archive_bytes(tmp_), later);
        write_data_file(0);
        App& w = make_window([at](App::Timing& timing) {
            timing.download.retry_wait = std::chrono::seconds(20);
            if (at == CancelAt::preparing) {
                timing.worker_wait = std::chrono::seconds(20);
            }
        });
        w.Download_btn->click();
        EXPECT_TRUE(wait_for([this, &w, at] {
            const QString shown = w.download_status->text();
            switch (at) {
            case CancelAt::preparing:
                return w.InstallingText->text() == "File configuration..." && fs::exists(game_folder());
            case CancelAt::probing:
                return !server_.file_range_headers().empty();
            case CancelAt::connecting:
                // The probe and every part's first request (the archive has more parts than
                // connections), all sent before the cancel; one counted after it is an attempt too many.
                return shown == "Connecting to server..." &&
                       server_.file_range_headers().size() >=
                           1 + static_cast<std::size_t>(SegmentedOptions{}.max_parts);
            default:
                return shown.startsWith("Connection timed out. Retrying (1/3)");
            }
        }));
        EXPECT_TRUE(wait_for([&w] { return !w.Cancel_btn.isNull() && w.Cancel_btn->isVisible(); }))
            << "no Cancel button to click";
        flush();
        return w;
    }
};

TEST_P(CancelInstallTest, RemovesTheGameFolderAndOffersDownloadAgain) {
    const CancelAt at = GetParam().at;
    const bool connecting = at != CancelAt::running && at != CancelAt::paused;
    const bool job_made = at != CancelAt::preparing && at != CancelAt::probing;
    App& w = connecting ? start_connecting_install(at) : start_install();
    const auto job = w.download_manager.load();
    ASSERT_EQ(job != nullptr, job_made);
    if (at == CancelAt::paused) {
        w.Pause_btn->click();
        ASSERT_EQ(job->downloader_status(), "paused");
    }
    ASSERT_TRUE(fs::exists(game_folder()));
    ASSERT_FALSE(w.Cancel_btn.isNull());
    const json data_before = launch_data();
    const std::size_t requests_before = server_.file_range_headers().size();

    w.Cancel_btn->click();
    // Far below the time the job would otherwise go on preparing or connecting.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            return window_->InstallingText->text() == "Download cancelled by user." && !taskbar().empty() &&
                   taskbar().back().first == "error";
        },
        8000))
        << "no final report within 8 s of the cancel";
    ASSERT_TRUE(wait_until_job_ended());

    const auto question = box_titled(kCancelTitle);
    ASSERT_TRUE(question.has_value());
    EXPECT_EQ(question->message, "The download is still in progress. Do you want to cancel and lose all progress ? ");
    if (job) {
        EXPECT_TRUE(job->is_cancelled);
    }
    if (connecting) {
        EXPECT_EQ(server_.file_range_headers().size(), requests_before) << "a request was made after the cancel";
    }
    EXPECT_FALSE(fs::exists(game_folder()));
    EXPECT_EQ(launch_data(), data_before);

    EXPECT_EQ(buttons(w), (Buttons{false, true, true, true, false}));
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.InstallingText->isHidden());
    EXPECT_TRUE(w.download_status->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(taskbar().back(), std::make_pair(std::string("error"), 0));
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelInstallTest,
                         ::testing::Values(CancelCase{"WhileRunning", CancelAt::running},
                                           CancelCase{"WhilePaused", CancelAt::paused},
                                           CancelCase{"WhileTheWorkerPrepares", CancelAt::preparing},
                                           CancelCase{"WhileTheSizeProbeIsOut", CancelAt::probing},
                                           CancelCase{"WhileConnecting", CancelAt::connecting},
                                           CancelCase{"BetweenStartAttempts", CancelAt::between_attempts}),
                         [](const auto& info) { return std::string(info.param.name); });

// An update whose job is still being made: the cancel reaches its size probe too, and the installed
// game stays.
TEST_F(SlowDownloadTest, CancelOfAnUpdateWhoseProbeIsOutKeepsTheInstalledGame) {
    SystemManager::free_space_query = [](const std::string&) { return std::uintmax_t{100000000000ULL}; };
    serve_archive(game_archive_bytes(tmp_));
    FileBehaviour silent;
    silent.never_answer = true;
    server_.set_file_behaviour(silent);
    write_data_file(1, "0.9.0");
    write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "installed game");
    App& w = make_window();
    const json data_before = launch_data();

    w.Update->click();
    ASSERT_TRUE(wait_for([this] { return !server_.file_range_headers().empty(); }));
    ASSERT_NO_FATAL_FAILURE(cancel_and_wait_for_the_end(w));

    EXPECT_EQ(server_.file_range_headers().size(), 1u) << "a request was made after the cancel";
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "installed game");
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_EQ(buttons(w), (Buttons{false, false, false, true, true}));
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_FALSE(critical_logged());
}

// ---- A cancel at the instant the download ends ----

// The job decides its end once: either the cancel wins, and the download ends as cancelled with its
// game folder gone, or the end wins, and the cancel changes nothing at all.
class CancelMeetsEndTest : public DownloadWindowTest {
protected:
    App& start_held_install() {
        write_data_file(0);
        App& w = make_window([this](App::Timing& timing) {
            timing.downloader_factory = held_downloader_factory(held_, game_archive_bytes(tmp_));
        });
        w.Download_btn->click();
        EXPECT_TRUE(wait_until_transferring());
        flush();
        return w;
    }

    std::shared_ptr<HeldDownload> held_ = std::make_shared<HeldDownload>();
};

// The job is between its last look at the cancel and its end when the cancel comes, and the
// transfer ends successfully inside the cancel's stop.
TEST_F(CancelMeetsEndTest, ACancelWhileTheJobDecidesWins) {
    App& w = start_held_install();
    const auto job = w.download_manager.load();
    ASSERT_NE(job, nullptr);
    const json data_before = launch_data();
    held_->end_transfer();
    ASSERT_TRUE(held_->wait_until_deciding(std::chrono::seconds(10)));

    w.Cancel_btn->click();
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_EQ(held_->stops(), 1);
    EXPECT_TRUE(job->is_cancelled);
    EXPECT_EQ(w.InstallingText->text(), "Download cancelled by user.");
    EXPECT_FALSE(fs::exists(game_folder()));
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_EQ(buttons(w), (Buttons{false, true, true, true, false}));
    EXPECT_EQ(box_titles(), (std::vector<std::string>{"Download ?", kCancelTitle}));
    EXPECT_FALSE(critical_logged());
}

// The download ends while the cancel's question is open: it completes (and the game is installed)
// or it fails. The answer "Yes" then comes too late and changes nothing, not even the buttons.
struct EndBeforeTheAnswerCase {
    const char* name;
    bool completes;
};
void PrintTo(const EndBeforeTheAnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class EndBeforeTheAnswerTest : public CancelMeetsEndTest,
                               public ::testing::WithParamInterface<EndBeforeTheAnswerCase> {};

TEST_P(EndBeforeTheAnswerTest, WinsAndTheCancelChangesNothing) {
    const bool completes = GetParam().completes;
    App& w = start_held_install();
    const auto job = w.download_manager.load();
    ASSERT_NE(job, nullptr);
    const json data_before = launch_data();
    on_box([this, &w, completes](const std::string& title) {
        if (title != kCancelTitle) {
            return;
        }
        completes ? held_->finish() : held_->fail();
        // The UI thread waits here as the box would: the job's reports queue up meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (w.download_manager.load() != nullptr && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(w.download_manager.load(), nullptr) << "the download did not end while the question was open";
    });

    w.Cancel_btn->click();
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_EQ(held_->stops(), 0);
    EXPECT_FALSE(job->is_cancelled);
    if (completes) {
        EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "#!/bin/sh\necho new game\n");
        EXPECT_EQ(launch_data()["game_status"], 3);
        EXPECT_EQ(buttons(w), (Buttons{true, false, false, true, false}));
        EXPECT_TRUE(box_titled("Installation Complete").has_value());
    } else {
        EXPECT_EQ(w.InstallingText->text(), "Download failed: Connection reset by peer");
        EXPECT_FALSE(w.InstallingText->isHidden());
        EXPECT_TRUE(fs::is_directory(game_folder())) << "deleted by a cancel that came too late";
        EXPECT_EQ(launch_data(), data_before);
        EXPECT_EQ(buttons(w), (Buttons{false, true, true, true, false}));
    }
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, EndBeforeTheAnswerTest,
                         ::testing::Values(EndBeforeTheAnswerCase{"Completed", true},
                                           EndBeforeTheAnswerCase{"Failed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed download takes its Cancel button away. The next click's job, whose size probe is still
// out, can be cancelled: nothing is downloaded after the answer.
TEST_F(DownloadWindowTest, AfterAFailedDownloadTheNextOneCanBeCancelledWhileItsProbeIsOut) {
    serve_archive(game_archive_bytes(tmp_));
    // The first job's first request is answered and the later ones refused; then nothing is answered.
    auto requests = std::make_shared<std::atomic<int>>(0);
    auto hang = std::make_shared<std::atomic<bool>>(false);
    server_.server().set_pre_routing_handler(
        [this, requests, hang](const httplib::Request& req, httplib::Response& res) {
            if (req.path.find("VXH_Patch.7z") == std::string::npos) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            const int n = ++*requests;
            if (*hang) {
                server_.wait_until_stopped();
                res.status = 503;
                return httplib::Server::HandlerResponse::Handled;
            }
            if (n > 1) {
                res.status = 500;
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    write_data_file(0);
    App& w = make_window();
    w.Download_btn->click();
    ASSERT_TRUE(wait_for_taskbar_state("error"));
    ASSERT_TRUE(wait_until_job_ended());
    EXPECT_TRUE(w.Cancel_btn.isNull() || w.Cancel_btn->isHidden()) << "the failed download left its Cancel button";

    *hang = true;
    const int before = requests->load();
    w.Download_btn->click();
    ASSERT_TRUE(wait_for([&] { return requests->load() > before; }));
    ASSERT_NO_FATAL_FAILURE(cancel_and_wait_for_the_end(w));

    EXPECT_EQ(requests->load(), before + 1) << "a request was made after the cancel";
    EXPECT_EQ(w.download_manager.load(), nullptr);
    EXPECT_FALSE(fs::exists(game_folder()));
    EXPECT_EQ(buttons(w), (Buttons{false, true, true, true, false}));
    EXPECT_TRUE(w.progressbarD->isHidden());
    EXPECT_TRUE(w.Pause_btn.isNull());
    EXPECT_TRUE(w.Cancel_btn.isNull());
    EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(critical_logged());
}

// ---- Cancel of an install over an installed game ----

// Each job the window makes gets the control that is current when its downloader is made.
DownloaderFactory switching_held_factory(std::shared_ptr<std::atomic<std::shared_ptr<HeldDownload>>> current,
                                         std::string archive) {
    auto bytes = std::make_shared<const std::string>(std::move(archive));
    return [current = std::move(current), bytes](const std::string&, const std::string& dest, int, std::stop_token) {
        return std::make_unique<HeldDownloader>(current->load(), dest, bytes);
    };
}

// A failed update leaves Download enabled beside the installed game. An install started there and
// then cancelled removes what its download left, never the installed game that the data file still
// records.
TEST_F(DownloadWindowTest, CancelledInstallOverAnInstalledGameKeepsIt) {
    SystemManager::free_space_query = [](const std::string&) { return std::uintmax_t{100000000000ULL}; };
    write_data_file(1, "0.9.0");
    write_file(game_folder() / "GameMain" / "VXH" / "Game.exe", "installed game");
    auto current = std::make_shared<std::atomic<std::shared_ptr<HeldDownload>>>(std::make_shared<HeldDownload>());
    App& w = make_window([this, current](App::Timing& timing) {
        timing.downloader_factory = switching_held_factory(current, game_archive_bytes(tmp_));
    });
    const json data_before = launch_data();

    w.Update->click();
    ASSERT_TRUE(wait_until_transferring());
    current->load()->fail();
    ASSERT_TRUE(wait_until_job_ended());
    ASSERT_TRUE(w.Download_btn->isEnabled());

    current->store(std::make_shared<HeldDownload>());
    w.Download_btn->click();
    ASSERT_TRUE(wait_until_transferring());
    flush();
    ASSERT_FALSE(w.Cancel_btn.isNull());
    w.Cancel_btn->click();
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_EQ(w.InstallingText->text(), "Download cancelled by user.");
    ASSERT_TRUE(fs::exists(game_folder() / "GameMain" / "VXH" / "Game.exe")) << "the installed game was deleted";
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "installed game");
    EXPECT_FALSE(fs::exists(game_folder() / "VXH_Patch.7z"));
    EXPECT_FALSE(fs::exists(game_folder() / ".staging"));
    EXPECT_EQ(launch_data(), data_before);
    EXPECT_FALSE(critical_logged());
}

// The cancel's question stays open while its download fails and the next one starts (the question's
// event loop carries out the failure's report and the next Download click's question). Its "Yes"
// belongs to the download it was asked about: the next one goes on and installs.
TEST_F(DownloadWindowTest, AnAnswerThatComesAfterTheNextDownloadStartedLeavesThatOne) {
    write_data_file(0);
    auto current = std::make_shared<std::atomic<std::shared_ptr<HeldDownload>>>(std::make_shared<HeldDownload>());
    App& w = make_window([this, current](App::Timing& timing) {
        timing.downloader_factory = switching_held_factory(current, game_archive_bytes(tmp_));
    });
    w.Download_btn->click();
    ASSERT_TRUE(wait_until_transferring());
    flush();
    const auto first = w.download_manager.load();
    std::shared_ptr<DownloadManager> next;
    on_box([&](const std::string& title) {
        if (title != kCancelTitle) {
            return;
        }
        current->load()->fail();
        EXPECT_TRUE(wait_for([&] { return w.download_manager.load() == nullptr && w.life()->leases_out() == 0; }));
        current->store(std::make_shared<HeldDownload>());
        EXPECT_TRUE(wait_for([&] { return w.Download_btn->isEnabled(); }));
        w.Download_btn->click();
        EXPECT_TRUE(wait_for([&] {
            next = w.download_manager.load();
            return next != nullptr && next != first;
        }));
    });

    w.Cancel_btn->click();
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->is_cancelled) << "the old question's answer cancelled the next download";
    EXPECT_TRUE(fs::is_directory(game_folder())) << "the old question's answer deleted the next download's folder";
    current->load()->finish();
    ASSERT_TRUE(wait_for_box("Installation Complete"));
    ASSERT_TRUE(wait_until_job_ended());
    EXPECT_EQ(read_file(game_folder() / "GameMain" / "VXH" / "Game.exe"), "#!/bin/sh\necho new game\n");
    EXPECT_EQ(launch_data()["game_status"], 3);
    EXPECT_FALSE(critical_logged());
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

// ---- Another launcher chooses another install folder ----

// The data file is shared by every launcher of the user: another one's Folder_select may name
// another install folder while this one downloads into its own. What this download does next (the
// cancel's clean-up, or the install and its record) stays in the folder whose lock it holds; the
// other folder, locked by the launcher working there, is never touched, and the data file never
// records a game in a folder where none was put.
struct FolderChangedCase {
    const char* name;
    bool cancel; // else the download completes
};
void PrintTo(const FolderChangedCase& c, std::ostream* os) {
    *os << c.name;
}

class FolderChangedTest : public CancelMeetsEndTest, public ::testing::WithParamInterface<FolderChangedCase> {};

TEST_P(FolderChangedTest, TheDownloadStaysInTheFolderItLocked) {
    const bool cancel = GetParam().cancel;
    const std::string other = (tmp_.path() / "Other games").string();
    const fs::path other_game = fs::path(other) / "Vexhollow";
    // Forked before the window exists, so that it shares none of the window's descriptors.
    ForkedChild other_launcher([&](const ForkedChild::Side& child) {
        if (std::optional<FileLock> lock = GameInstall::lock_game_folder(other)) {
            write_file(other_game / "VXH_Patch.7z", "the other launcher's archive");
            write_file(other_game / ".staging" / "VXH" / "part.bin", "the other launcher's member");
            child.ready();
            for (;;) {
                pause();
            }
        }
        _exit(1);
    });
    ASSERT_TRUE(other_launcher.wait_ready(kWaitMs));
    App& w = start_held_install();
    CacheSysteme().set_data_luncher_content((home_ / ".LauncherVexhollow" / "Local" / "data.json").string(), "path",
                                            other);

    if (cancel) {
        w.Cancel_btn->click();
    } else {
        held_->finish();
    }
    ASSERT_TRUE(wait_until_job_ended());

    ASSERT_TRUE(fs::is_regular_file(other_game / "VXH_Patch.7z")) << "deleted under the other launcher";
    EXPECT_EQ(read_file(other_game / "VXH_Patch.7z"), "the other launcher's archive");
    EXPECT_TRUE(fs::is_regular_file(other_game / ".staging" / "VXH" / "part.bin"))
        << "deleted under the other launcher";
    EXPECT_FALSE(fs::exists(other_game / "GameMain"));
    EXPECT_EQ(launch_data()["game_status"], 0) << "a game is recorded where none was put";
    if (cancel) {
        EXPECT_FALSE(fs::exists(game_folder())) << "the cancelled download's own folder stays";
    } else {
        const auto failed = box_titled("Error ! ");
        ASSERT_TRUE(failed.has_value());
        EXPECT_THAT(failed->message, ::testing::HasSubstr("Installation failed: the install folder was changed"));
    }
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, FolderChangedTest,
                         ::testing::Values(FolderChangedCase{"Cancelled", true}, FolderChangedCase{"Completed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the data file names while the download completes: another folder, written by a launcher that
// takes no lock (one setting an unreadable data file up anew), or this very folder spelled
// otherwise. The game is recorded only where it was put, and never refused where it was.
enum class Named { other_folder, trailing_slash, link_to_it };
struct RecordedFolderCase {
    const char* name;
    Named named;
    bool during_swap; // else written before the download completes
    bool recorded;
};
void PrintTo(const RecordedFolderCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordedFolderTest : public CancelMeetsEndTest, public ::testing::WithParamInterface<RecordedFolderCase> {
protected:
    void TearDown() override {
        GameInstall::swap_cut_point = nullptr;
        CancelMeetsEndTest::TearDown();
    }
};

TEST_P(RecordedFolderTest, RecordsTheGameOnlyWhereItWasPut) {
    const RecordedFolderCase& c = GetParam();
    std::string named;
    switch (c.named) {
    case Named::other_folder:
        named = (tmp_.path() / "Other games").string();
        break;
    case Named::trailing_slash:
        named = install_folder_ + "/";
        break;
    case Named::link_to_it:
        named = (tmp_.path() / "Games link").string();
        fs::create_directory_symlink(install_folder_, named);
        break;
    }
    App& w = start_held_install();
    const std::string data_file = (home_ / ".LauncherVexhollow" / "Local" / "data.json").string();
    auto name_it = [data_file, named] { CacheSysteme().set_data_luncher_content(data_file, "path", named); };
    if (c.during_swap) {
        GameInstall::swap_cut_point = name_it;
    } else {
        name_it();
    }

    held_->finish();
    ASSERT_TRUE(wait_until_job_ended());

    EXPECT_EQ(launch_data()["path"], named);
    const auto failed = box_titled("Error ! ");
    if (c.recorded) {
        EXPECT_EQ(launch_data()["game_status"], 3);
        EXPECT_FALSE(failed.has_value()) << failed->message;
        EXPECT_TRUE(box_titled("Installation Complete").has_value());
    } else {
        EXPECT_EQ(launch_data()["game_status"], 0) << "a game is recorded where none was put";
        EXPECT_EQ(launch_data()["your_game_version"], nullptr);
        ASSERT_TRUE(failed.has_value());
        EXPECT_THAT(failed->message, ::testing::HasSubstr("Installation failed: the install folder was changed"));
    }
    EXPECT_TRUE(fs::is_regular_file(game_folder() / "GameMain" / "VXH" / "Game.exe"));
    if (c.recorded) {
        EXPECT_EQ(buttons(w), (Buttons{true, false, false, true, false}));
    }
    EXPECT_FALSE(critical_logged());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordedFolderTest,
                         ::testing::Values(RecordedFolderCase{"OtherFolderDuringTheSwap", Named::other_folder, true,
                                                              false},
                                           RecordedFolderCase{"TrailingSlash", Named::trailing_slash, false, true},
                                           RecordedFolderCase{"LinkToIt", Named::link_to_it, false, true},
                                           RecordedFolderCase{"LinkToItDuringTheSwap", Named::link_to_it, true, true}),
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
