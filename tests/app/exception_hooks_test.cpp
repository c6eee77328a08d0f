#include "app/exception_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vxh::testing_types {
struct FileMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};
template <class T> struct Wrapped : std::logic_error {
    Wrapped() : std::logic_error("wrapped") {}
};
struct Traced : vxh::app::TracedError {
    using TracedError::TracedError;
};
} // namespace vxh::testing_types

namespace {

using namespace vxh::app;
using vxh::testing_types::FileMissing;

struct Record {
    spdlog::level::level_enum level;
    std::string text;
};

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

// The root logger as the launcher sets it up, with its lines kept for the test.
class Hooks : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = spdlog::default_logger();
        sink_ = std::make_shared<RecordingSink>();
        auto root = std::make_shared<spdlog::logger>("root", sink_);
        root->set_level(spdlog::level::info);
        spdlog::set_default_logger(root);
    }
    void TearDown() override { spdlog::set_default_logger(previous_); }

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<RecordingSink> sink_;
};

TEST_F(Hooks, AnExceptionEscapingAThreadIsLoggedOnceAndTheProcessGoesOn) {
    bool other_ran = false;
    start_thread([] { throw FileMissing("gone"); }, "Download");
    start_thread([&] { other_ran = true; });
    join_threads();

    EXPECT_TRUE(other_ran);
    const auto records = sink_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::critical);
    const std::string& text = records[0].text;
    EXPECT_EQ(text.rfind("Unhandled exception\n", 0), 0u) << text;
    EXPECT_NE(text.find("(most recent call first"), std::string::npos) << text;
    EXPECT_NE(text.find("  #0 "), std::string::npos) << text;
    // The report ends with the type and the text, as the standard report does.
    const std::string tail = "\nvxh::testing_types::FileMissing: gone";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST_F(Hooks, DaemonThreadsAreGuardedToo) {
    start_daemon_thread([] { throw std::runtime_error("connection lost"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (daemon_threads_running() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(daemon_threads_running(), 0);
    const auto records = sink_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("std::runtime_error: connection lost"), std::string::npos);
}

// What a daemon thread's body holds (a download job with its downloader) is destroyed after the body
// returns. The process ends without running its exit clean-up only while daemon threads run, so the
// thread must count as running until that destruction is over.
TEST_F(Hooks, ADaemonThreadRunsUntilWhatItsBodyHeldIsDestroyed) {
    struct SlowToDestroy {
        SlowToDestroy(std::atomic<bool>& d, std::atomic<bool>& r) : destroying(d), release(r) {}
        SlowToDestroy(const SlowToDestroy&) = delete;
        SlowToDestroy& operator=(const SlowToDestroy&) = delete;
        std::atomic<bool>& destroying;
        std::atomic<bool>& release;
        ~SlowToDestroy() {
            destroying = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    std::atomic<bool> destroying{false};
    std::atomic<bool> release{false};
    auto held = std::make_shared<SlowToDestroy>(destroying, release);
    start_daemon_thread([held = std::move(held)] {});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!destroying && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool seen_destroying = destroying;
    const int running_meanwhile = daemon_threads_running();
    release = true;
    ASSERT_TRUE(seen_destroying);
    EXPECT_GE(running_meanwhile, 1);
    while (daemon_threads_running() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(daemon_threads_running(), 0);
}

TEST_F(Hooks, ThreadsStartedByThreadsAreWaitedFor) {
    std::atomic<bool> inner_done{false};
    start_thread([&] {
        start_thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            inner_done = true;
        });
    });
    join_threads();
    EXPECT_TRUE(inner_done);
}

struct Description {
    const char* name;
    std::function<void()> thrower;
    const char* type_name;
    const char* short_name;
    const char* message;
    const char* report_tail;
};
void PrintTo(const Description& c, std::ostream* os) {
    *os << c.name;
}

const Description kDescriptions[] = {
    {"standard", [] { throw std::runtime_error("boom"); }, "std::runtime_error", "runtime_error", "boom",
     "std::runtime_error: boom"},
    {"own_namespace", [] { throw FileMissing("gone"); }, "vxh::testing_types::FileMissing", "FileMissing", "gone",
     "vxh::testing_types::FileMissing: gone"},
    {"no_text", [] { throw FileMissing(""); }, "vxh::testing_types::FileMissing", "FileMissing", "",
     "\nvxh::testing_types::FileMissing"},
    {"template", [] { throw vxh::testing_types::Wrapped<std::pair<int, FileMissing>>(); },
     "vxh::testing_types::Wrapped<std::pair<int, vxh::testing_types::FileMissing> >",
     "Wrapped<std::pair<int, vxh::testing_types::FileMissing> >", "wrapped", ": wrapped"},
    {"not_an_exception_class", [] { throw 42; }, "int", "int", "", "\nint"},
};

class Describe : public Hooks, public ::testing::WithParamInterface<Description> {};

TEST_P(Describe, NamesTypeAndText) {
    const Description& d = GetParam();
    std::exception_ptr exc;
    try {
        d.thrower();
    } catch (...) {
        exc = std::current_exception();
    }
    const ExceptionReport report = describe_exception(exc);
    EXPECT_EQ(report.type_name, d.type_name);
    EXPECT_EQ(report.short_name, d.short_name);
    EXPECT_EQ(report.message, d.message);
    const std::string text = format_report(report);
    const std::string tail = d.report_tail;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, Describe, ::testing::ValuesIn(kDescriptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hooks, ATracedErrorReportsTheStackOfItsThrowSite) {
    std::exception_ptr exc;
    try {
        throw vxh::testing_types::Traced("bad archive");
    } catch (...) {
        exc = std::current_exception();
    }
    const ExceptionReport report = describe_exception(exc);
    EXPECT_EQ(report.trace.rfind("Stack trace of the throw site", 0), 0u) << report.trace;
    EXPECT_NE(report.trace.find("  #0 "), std::string::npos);

    try {
        throw std::runtime_error("plain");
    } catch (...) {
        exc = std::current_exception();
    }
    EXPECT_NE(describe_exception(exc).trace.find("the throw site was not recorded"), std::string::npos);
}

TEST_F(Hooks, BeforeLoggingIsSetUpTheReportGoesToStandardError) {
    // The logging facility's own default logger, which has no name.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink_));
    ::testing::internal::CaptureStderr();
    handle_unhandled_exception(std::make_exception_ptr(FileMissing("early")));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Unhandled exception\n", 0), 0u) << err;
    EXPECT_NE(err.find("vxh::testing_types::FileMissing: early\n"), std::string::npos) << err;
    EXPECT_TRUE(sink_->records().empty());
}

TEST(HooksDeathTest, AnExceptionNobodyCatchesIsLoggedAndEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto root = std::make_shared<spdlog::logger>("root", std::make_shared<spdlog::sinks::stderr_sink_mt>());
            root->set_pattern("%l %v");
            spdlog::set_default_logger(root);
            install_exception_hooks();
            // A thread not started through the guarded helpers has no catch above its body.
            std::thread([] { throw std::runtime_error("escaped main"); }).join();
        },
        ::testing::ExitedWithCode(1), "critical Unhandled exception\n(.|\n)*std::runtime_error: escaped main");
}

TEST(HooksDeathTest, AKeyboardInterruptEndsTheProcessWithStatusOneWithoutALogLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto root = std::make_shared<spdlog::logger>("root", std::make_shared<spdlog::sinks::stderr_sink_mt>());
            root->set_pattern("LOGGED %v");
            spdlog::set_default_logger(root);
            install_exception_hooks();
            std::raise(SIGINT);
        },
        ::testing::ExitedWithCode(1),
        ::testing::AllOf(::testing::HasSubstr("\nKeyboardInterrupt\n"),
                         ::testing::Not(::testing::HasSubstr("LOGGED"))));
}

} // namespace
