/*
 * Tests the helpers that move calls onto the UI thread. post queues a call for the event loop.
 * run_blocking and ask return only after the call has run (ask also returns its value), and they
 * pass its exception back. on_ui_thread tells whether the caller is on that thread. Each test
 * makes its own QApplication and installs it, then pumps events on the test's own thread with
 * spin_until while worker threads make calls, so that thread serves as the UI thread. The last two
 * tests end the application to check calls that come later, and a second install.
 */
#include "app/ui_thread.h"

#include <QApplication>
#include <QCoreApplication>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ui = vxh::app::ui;

namespace {

// Each test gets its own application, so that one of them can end it.
class UiThread : public ::testing::Test {
protected:
    void SetUp() override {
        // install comes after the QApplication exists. A test that replaces app_ must call install
        // again, as the last test does.
        app_ = std::make_unique<QApplication>(argc_, argv_);
        ui::install();
    }

    // Runs the UI thread's events until done() or the time is up.
    template <class Pred> bool spin_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The deadline is fixed once, so the limit covers the whole wait however often done() is
        // checked.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // The 10 is the most milliseconds processEvents may spend per pass, so done() and the
            // deadline are checked again between short batches of events.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    int argc_ = 1;
    // QApplication keeps a reference to argc, so argc and argv live in the fixture for as long as
    // app_ does.
    char name_[8] = "ui_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Each worker makes 300 calls; those with i divisible by 7 (0, 7, …, 294: 43 of them) block, the
// rest are posted. Only the order within each thread is checked, not the interleaving between
// threads.
TEST_F(UiThread, CallsOfEachThreadRunOnTheUiThreadInTheOrderAsked) {
    constexpr int kThreads = 3;
    constexpr int kCalls = 300;
    const auto ui_id = std::this_thread::get_id();
    // No lock is needed because every record call is meant to run on this thread; off_ui_thread
    // counts any that do not.
    std::vector<std::vector<int>> seen(kThreads); // touched on the UI thread only
    std::atomic<int> off_ui_thread{0};
    std::atomic<int> finished{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                auto record = [&, t, i] {
                    if (std::this_thread::get_id() != ui_id) {
                        ++off_ui_thread;
                    }
                    seen[t].push_back(i);
                };
                // Changes and questions mixed: both keep the asking thread's order.
                if (i % 7 == 0) {
                    ui::run_blocking(record);
                } else {
                    ui::post(record);
                }
            }
            ++finished;
        });
    }
    // Waiting for finished alone is not enough: a worker's last posted calls can still be queued
    // after it has finished.
    EXPECT_TRUE(spin_until([&] {
        if (finished < kThreads) {
            return false;
        }
        for (const auto& s : seen) {
            if (s.size() < kCalls) {
                return false;
            }
        }
        return true;
    }));
    // Workers are joined only after the pumping, because a worker inside run_blocking cannot
    // return until the loop runs its call.
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(off_ui_thread, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kCalls));
        for (int i = 0; i < kCalls; ++i) {
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
        }
    }
}

TEST_F(UiThread, AskFromAWorkerReturnsTheValueComputedOnTheUiThread) {
    std::atomic<bool> done{false};
    int answer = 0;
    bool was_on_ui = false;
    std::thread worker([&] {
        was_on_ui = ui::on_ui_thread();
        answer = ui::ask([] { return ui::on_ui_thread() ? 42 : -1; });
        done = true;
    });
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_FALSE(was_on_ui);
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(ui::on_ui_thread());
}

// On the UI thread, ask runs its call before returning, while post leaves it queued, so ask sees
// posted still false.
TEST_F(UiThread, OnTheUiThreadAskRunsAtOnceAndPostWaitsForTheEventLoop) {
    bool posted = false;
    ui::post([&] { posted = true; });
    EXPECT_FALSE(posted) << "post is queued even on the UI thread";

    const int value = ui::ask([&] { return posted ? 1 : 2; });
    EXPECT_EQ(value, 2) << "ask ran directly, before the queued call";

    EXPECT_TRUE(spin_until([&] { return posted; }));
}

TEST_F(UiThread, ExceptionsComeBackToTheAsker) {
    // From a worker: same type, same text.
    std::atomic<bool> done{false};
    std::string caught;
    std::thread worker([&] {
        try {
            ui::run_blocking([] { throw std::out_of_range("no such row"); });
        } catch (const std::out_of_range& e) {
            caught = e.what();
        }
        done = true;
    });
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(caught, "no such row");

    // On the UI thread itself.
    EXPECT_THROW(ui::ask([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
}

TEST_F(UiThread, AFailedPostedCallIsReportedAndTheLoopGoesOn) {
    std::ostringstream log;
    // Swaps in a logger that writes to a string stream, so the report of the failed posted call
    // can be searched. The old logger is restored before the checks.
    auto logger = std::make_shared<spdlog::logger>("root", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);

    bool after = false;
    ui::post([] { throw std::runtime_error("label gone"); });
    ui::post([&] { after = true; });
    EXPECT_TRUE(spin_until([&] { return after; }));

    spdlog::set_default_logger(previous);
    EXPECT_NE(log.str().find("Unhandled exception"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("std::runtime_error: label gone"), std::string::npos) << log.str();
}

// A download thread may outlive the window: once the application is gone, its calls neither
// crash nor hang.
TEST_F(UiThread, CallsAfterTheApplicationEndedAreDroppedOrFail) {
    // The test thread pumps no events in this test, so the asker's call stays queued until the
    // application is destroyed.
    std::atomic<bool> waiting{false};
    std::atomic<bool> woke{false};
    std::string waiting_error;
    bool ran = false;
    // Asked, but the UI thread handles no events before the application ends.
    std::thread asker([&] {
        waiting = true;
        try {
            ui::run_blocking([&] { ran = true; });
        } catch (const std::runtime_error& e) {
            waiting_error = e.what();
        }
        woke = true;
    });
    while (!waiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The 50 ms sleep gives the asker time to queue its call before app_ is reset; it is a timing
    // allowance, not a guarantee.
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the call get queued
    app_.reset();
    asker.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(ran);
    EXPECT_NE(waiting_error.find("UI thread has shut down"), std::string::npos) << waiting_error;

    // Asked after the end, from another thread.
    std::thread late([&] {
        // After the end, post drops the call without an error, while run_blocking and ask throw;
        // ran stays false in both cases.
        ui::post([&] { ran = true; });
        EXPECT_THROW(ui::run_blocking([&] { ran = true; }), std::runtime_error);
        EXPECT_THROW(ui::ask([] { return 1; }), std::runtime_error);
    });
    late.join();
    EXPECT_FALSE(ran);
}

TEST_F(UiThread, ANewApplicationCanBeInstalledAfterTheOldOneEnded) {
    app_.reset();
    app_ = std::make_unique<QApplication>(argc_, argv_);
    ui::install();
    std::atomic<bool> done{false};
    int answer = 0;
    std::thread worker([&] {
        answer = ui::ask([] { return 7; });
        done = true;
    });
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(answer, 7);
}

} // namespace
