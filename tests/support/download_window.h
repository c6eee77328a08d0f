#pragma once
// A main window wired for download tests: a throwaway home folder (so a throwaway data file), an
// API on 127.0.0.1 that serves a generated game archive, message boxes answered by a script, the
// taskbar progress recorded, and short waits everywhere. Only for tests that link vxh_app.

#include "Class/cache_manager.h"
#include "Class/system.h"
#include "app/app.h"
#include "app/exception_hooks.h"
#include "app/settings.h"
#include "app/ui_thread.h"
#include "platform/archive_writer.h"
#include "platform/gui/message_box.h"
#include "platform/gui/taskbar_progress.h"
#include "platform/threads.h"
#include "support/app_test_peer.h"
#include "support/log_capture.h"
#include "support/normal_user.h"
#include "support/program_pictures.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vxh::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void ensure_window_application() {
    static const bool ready = [] {
        qt_app();
        app::ui::install();
        // A child run as a normal user may not write beside the program; its parent did.
        if (!is_normal_user_child()) {
            install_pictures_beside_program();
        }
        return true;
    }();
    (void)ready;
}

// The game archive as the server ships it: top folder VXH holding the game's own folder VXH.
inline std::string game_archive_bytes(const TempDir& dir, std::size_t filler_bytes = 0,
                                      const std::string& top = "VXH") {
    std::vector<ArchiveEntry> entries = {
        {top, "", ArchiveEntry::Type::directory},
        {top + "/VXH", "", ArchiveEntry::Type::directory},
        {top + "/VXH/Game.exe", "#!/bin/sh\necho new game\n"},
    };
    if (filler_bytes > 0) {
        entries.push_back({top + "/VXH/Data/filler.bin", random_bytes(filler_bytes, 7)});
    }
    const std::string path = dir.str("built.7z");
    write_7z_archive(path, entries);
    std::string bytes = read_file(path);
    fs::remove(path);
    return bytes;
}

struct Box {
    std::string title;
    std::string message;
    std::string icon;
    std::vector<std::string> options;
};

// Whether each of the five main buttons is enabled.
struct Buttons {
    bool play, download, select_path, reset, update;
    bool operator==(const Buttons&) const = default;
};

inline void PrintTo(const Buttons& b, std::ostream* out) {
    *out << "{play " << b.play << ", download " << b.download << ", select_path " << b.select_path << ", reset "
         << b.reset << ", update " << b.update << "}";
}

// The ways a download of the game fails: refused while its job is made, refused after the first
// answer, or the file changes on the server once the download is under way.
enum class Failing { refused_while_made, refused_after_first_answer, file_changes_once_started };

class DownloadWindowTest : public ::testing::Test {
protected:
    static constexpr int kWaitMs = 30000;

    DownloadWindowTest() {
        ensure_window_application();
        install_folder_ = (tmp_.path() / "Games").string();
        fs::create_directories(install_folder_);
        auto& s = server_.server();
        s.Get(R"(/{1,2}status)", [this](const httplib::Request&, httplib::Response& res) {
            res.status = status_code_.load();
            res.set_content("{}", "application/json");
        });
        s.Get(R"(/{1,2}info)", [this](const httplib::Request&, httplib::Response& res) {
            if (!info_ok_) {
                res.status = 500;
                return;
            }
            res.set_content(R"({"game_version":"1.0.0","launcher_version":"0.3.4","maintenance_launcher":0})",
                            "application/json");
        });
        s.Get(R"(/{1,2}get_global_game_stats)",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("[4242]", "application/json"); });
        gui::set_message_box_responder([this](const gui::MessageBoxSpec& spec) { return respond(spec); });
        gui::TaskbarProgress::set_observer([this](const std::string& state, int percent) {
            std::lock_guard lock(mutex_);
            taskbar_.emplace_back(state, percent);
        });
    }

    ~DownloadWindowTest() override {
        if (window_) {
            if (auto job = window_->download_manager.load()) {
                job->cancel_download();
            }
            delete window_.data();
        }
        // Workers are joined (a thread left joinable ends the program); the download threads end
        // before the server goes away.
        vxh::join_threads();
        EXPECT_TRUE(QTest::qWaitFor([] { return vxh::daemon_threads_running() == 0; }, kWaitMs));
        gui::set_message_box_responder({});
        gui::TaskbarProgress::set_observer({});
        SystemManager::free_space_query = saved_free_space_;
    }

    // Serves the archive and writes the data file; call before make_window.
    void serve_archive(std::string bytes) { server_.serve_file("/recuperer_fichier/VXH_Patch.7z", std::move(bytes)); }

    // About 2 MB at 64 KiB/s per connection: several seconds, time enough to look at the window,
    // pause, cancel or close.
    void serve_slow_archive() {
        serve_archive(game_archive_bytes(tmp_, 2 * 1024 * 1024));
        FileBehaviour slow;
        slow.rate = 64 * 1024;
        server_.set_file_behaviour(slow);
    }

    // Every request for the archive is refused with a 404, so the job fails while it is made.
    void refuse_archive() {
        FileBehaviour missing;
        missing.status = 404;
        server_.set_file_behaviour(missing);
    }

    // The job's first contact with the archive is answered, every later request fails with a 500:
    // the job itself reports the failure.
    void fail_archive_after_first_request() {
        auto file_requests = std::make_shared<std::atomic<int>>(0);
        server_.server().set_pre_routing_handler([file_requests](const httplib::Request& req, httplib::Response& res) {
            if (req.path.find("VXH_Patch.7z") != std::string::npos && (*file_requests)++ > 0) {
                res.status = 500;
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }

    // Serves an archive of two parts, which changes on the server after the job's first two requests
    // (its size probe and one part): the transfer has begun, and written into the archive, when it
    // fails with "Download failed: The file changed on the server during the download".
    // Serves the archive so that its download fails that way.
    void serve_failing_archive(Failing how) {
        switch (how) {
        case Failing::refused_while_made:
            serve_archive(game_archive_bytes(tmp_));
            refuse_archive();
            break;
        case Failing::refused_after_first_answer:
            serve_archive(game_archive_bytes(tmp_));
            fail_archive_after_first_request();
            break;
        case Failing::file_changes_once_started:
            serve_archive_that_changes_once_started();
            break;
        }
    }

    // One part (the file is smaller than two), cut after its first 64 KiB; the file changes before the
    // part's second request, which comes only once the first answer was accepted and the download
    // under way. With two parts, both first requests are out at once: a change met by the one judged
    // first is a change before the start, which a new start on the new file rightly gets over.
    void serve_archive_that_changes_once_started() {
        const std::string bytes = game_archive_bytes(tmp_, 200 * 1024);
        serve_archive(bytes);
        FileBehaviour first;
        first.etag = "\"v1\"";
        first.drop_every_after = 64 * 1024;
        server_.set_file_behaviour(first);
        FileBehaviour changed;
        changed.etag = "\"v2\"";
        server_.change_file_at_request(3, std::string(bytes.rbegin(), bytes.rend()), changed);
    }

    // The error lines logged so far.
    std::vector<std::string> errors_logged() const {
        std::vector<std::string> lines;
        for (const LogRecord& record : log_.records()) {
            if (record.level == spdlog::level::err) {
                lines.push_back(record.message);
            }
        }
        return lines;
    }

    void write_data_file(int game_status, const json& your_version = nullptr, std::string path = {}) {
        const fs::path local = home_ / ".LauncherVexhollow" / "Local";
        fs::create_directories(local);
        CacheSysteme().set_data_luncher(local.string(), path.empty() ? install_folder_ : path, "1.0.0", your_version,
                                        "0.3.4", "0.3.4", game_status);
    }

    // adjust: changes to the short waits, made before the window is built.
    AppTestPeer& make_window(const std::function<void(app::App::Timing&)>& adjust = {}) {
        server_.start();
        api_ = std::make_unique<ScopedEnv>("VXH_API_URL", server_.url("/"));
        app::App::Timing timing;
        timing.worker_wait = 10ms;
        timing.cancel_wait = 10ms;
        timing.close_wait = 10ms;
        timing.delete_wait = 50ms;
        timing.download.poll = 20ms;
        timing.download.retry_wait = 20ms;
        timing.download.after_failed_round = 20ms;
        timing.download.cancel_resume = 50ms;
        if (adjust) {
            adjust(timing);
        }
        window_ = new AppTestPeer(timing);
        window_->show();
        return *window_;
    }

    // ---- Message boxes ----

    // The answer given to boxes with this title (default: the first option, as a click on it).
    void answer(const std::string& title, std::optional<std::string> reply) {
        std::lock_guard lock(mutex_);
        replies_[title] = std::move(reply);
    }
    // Runs on the UI thread as a box is shown, before the answer is given.
    void on_box(std::function<void(const std::string& title)> hook) {
        std::lock_guard lock(mutex_);
        on_box_ = std::move(hook);
    }
    std::vector<Box> boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::string> box_titles() const {
        std::vector<std::string> titles;
        for (const Box& box : boxes()) {
            titles.push_back(box.title);
        }
        return titles;
    }
    std::optional<Box> box_titled(const std::string& title) const {
        for (const Box& box : boxes()) {
            if (box.title == title) {
                return box;
            }
        }
        return std::nullopt;
    }

    std::vector<std::pair<std::string, int>> taskbar() const {
        std::lock_guard lock(mutex_);
        return taskbar_;
    }

    static Buttons buttons(const app::App& w) {
        return {w.Play_btn->isEnabled(), w.Download_btn->isEnabled(), w.Select_path->isEnabled(),
                w.ResetButton->isEnabled(), w.Update->isEnabled()};
    }

    // ---- Waiting ----

    static bool wait_for(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, kWaitMs); }

    bool wait_for_box(const std::string& title) {
        return wait_for([this, &title] { return box_titled(title).has_value(); });
    }

    // The taskbar's latest state is this one.
    bool wait_for_taskbar_state(const std::string& state) {
        return wait_for([this, &state] { return !taskbar().empty() && taskbar().back().first == state; });
    }

    // Runs what the other threads have queued for the UI thread so far, deletions included.
    static void flush() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    }

    // No worker, no report in progress, and what they asked of the UI thread carried out.
    bool wait_until_quiet() {
        const bool quiet = wait_for([this] { return !window_ || window_->life()->leases_out() == 0; });
        flush();
        return quiet;
    }

    // A download under way: the job exists and has sent a status line.
    bool wait_until_transferring() {
        return wait_for([this] {
            return window_->download_manager.load() != nullptr &&
                   window_->download_status->text().startsWith(QStringLiteral("Speed: "));
        });
    }

    // The job has sent its final report and the window has dealt with it.
    // Clicks Cancel once it shows (the question is answered Yes) and waits for the cancelled
    // download's final report, far below the time the job would otherwise go on connecting.
    void cancel_and_wait_for_the_end(app::App& w) {
        ASSERT_TRUE(wait_for([&w] { return !w.Cancel_btn.isNull() && w.Cancel_btn->isVisible(); }))
            << "no Cancel button to click";
        flush();
        w.Cancel_btn->click();
        ASSERT_TRUE(QTest::qWaitFor([&w] { return w.InstallingText->text() == "Download cancelled by user."; }, 8000))
            << "no final report within 8 s of the cancel";
        ASSERT_TRUE(wait_until_job_ended());
    }

    bool wait_until_job_ended() {
        const bool ended = wait_for(
            [this] { return window_->download_manager.load() == nullptr && window_->life()->leases_out() == 0; });
        flush();
        return ended;
    }

    // ---- The install layout and the data file ----

    fs::path game_folder() const { return fs::path(install_folder_) / "Vexhollow"; }
    json launch_data() const {
        return CacheSysteme().get_luncher_config((home_ / ".LauncherVexhollow" / "Local" / "data.json").string());
    }

    bool critical_logged() const {
        for (const LogRecord& record : log_.records()) {
            if (record.level == spdlog::level::critical) {
                return true;
            }
        }
        return false;
    }

    // The last picture set on a button, as plain pixels.
    static QImage button_picture(const QPushButton* button) {
        return button->icon().pixmap(button->iconSize()).toImage().convertToFormat(QImage::Format_ARGB32);
    }
    QImage icon(const std::string& name, int px) const {
        return QPixmap::fromImage(window_->ImageTK(app::IMG_ICON_PATH(), name, QSize(px, px)))
            .toImage()
            .convertToFormat(QImage::Format_ARGB32);
    }

    TempDir tmp_;
    fs::path home_ = tmp_.path() / "home";
    ScopedEnv home_env_{"HOME", home_.string()};
    std::string install_folder_;
    TestServer server_;
    std::atomic<int> status_code_{200};
    std::atomic<bool> info_ok_{true};
    QPointer<AppTestPeer> window_;
    LogCapture log_;

private:
    std::optional<std::string> respond(const gui::MessageBoxSpec& spec) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            boxes_.push_back({spec.title, spec.message, spec.icon, spec.options});
            hook = on_box_;
        }
        if (hook) {
            hook(spec.title);
        }
        std::lock_guard lock(mutex_);
        if (auto it = replies_.find(spec.title); it != replies_.end()) {
            return it->second;
        }
        return spec.options.empty() ? std::nullopt : std::optional<std::string>(spec.options.front());
    }

    std::unique_ptr<ScopedEnv> api_;
    std::function<std::uintmax_t(const std::string&)> saved_free_space_ = SystemManager::free_space_query;
    mutable std::mutex mutex_; // guards boxes_, replies_, on_box_ and taskbar_
    std::vector<Box> boxes_;
    std::map<std::string, std::optional<std::string>> replies_;
    std::function<void(const std::string&)> on_box_;
    std::vector<std::pair<std::string, int>> taskbar_;
};

} // namespace vxh::test
