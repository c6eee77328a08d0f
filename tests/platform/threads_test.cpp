#include "platform/threads.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vxh::test::LogCapture;
using vxh::test::LogRecord;

// The services run threads without the application's hook (a test, a tool): a failure is still
// reported, once, and names its thread; with a handler set, the handler alone hears of it. The
// same for a thread the process waits for and one that its owner waits for.
TEST(Threads, AFailureGoesToTheHandlerOrElseToOneCriticalLine) {
    const struct {
        const char* name;
        std::function<void(std::function<void()> body)> run; // starts body as "install" and waits for it
    } kinds[] = {
        {"ordinary",
         [](std::function<void()> body) {
             vxh::start_thread(std::move(body), "install");
             vxh::join_threads();
         }},
        {"owned", [](std::function<void()> body) { vxh::start_joinable_thread(std::move(body), "install").join(); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        {
            LogCapture logs;
            kind.run([] { throw std::runtime_error("disk gone"); });
            EXPECT_EQ(logs.records(),
                      (std::vector<LogRecord>{
                          {spdlog::level::critical, "Unhandled exception in the install thread: disk gone"}}));
        }
        std::vector<std::string> heard;
        vxh::set_thread_failure_handler([&](std::exception_ptr error, const std::string& name) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                heard.push_back(name + ": " + e.what());
            }
        });
        LogCapture logs;
        kind.run([] { throw std::runtime_error("disk gone"); });
        vxh::set_thread_failure_handler(nullptr);
        EXPECT_EQ(heard, std::vector<std::string>{"install: disk gone"});
        EXPECT_TRUE(logs.records().empty());
    }
}

// An owned thread is its owner's to wait for: the process neither waits for it (join_threads)
// nor counts it as a daemon, and dropping the handle waits for it.
TEST(Threads, AnOwnedThreadIsWaitedForByItsOwnerAlone) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
    {
        vxh::OwnedThread owned = vxh::start_joinable_thread(
            [&ended, released] {
                released.wait();
                ended = true;
            },
            "sampler");
        EXPECT_TRUE(owned.joinable());
        EXPECT_EQ(vxh::daemon_threads_running(), 0);
        auto joined = std::async(std::launch::async, [] { vxh::join_threads(); });
        EXPECT_EQ(joined.wait_for(5s), std::future_status::ready) << "join_threads waited for an owned thread";
        release.set_value();
    }
    EXPECT_TRUE(ended);
}

} // namespace
