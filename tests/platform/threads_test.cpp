#include "platform/threads.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vxh::test::LogCapture;
using vxh::test::LogRecord;

// The services run threads without the application's hook (a test, a tool): a failure is still
// reported, once, and names its thread; with a handler set, the handler alone hears of it.
TEST(Threads, AFailureGoesToTheHandlerOrElseToOneCriticalLine) {
    {
        LogCapture logs;
        vxh::start_thread([] { throw std::runtime_error("disk gone"); }, "install");
        vxh::join_threads();
        EXPECT_EQ(logs.records(), (std::vector<LogRecord>{{spdlog::level::critical,
                                                           "Unhandled exception in the install thread: disk gone"}}));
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
    vxh::start_thread([] { throw std::runtime_error("disk gone"); }, "install");
    vxh::join_threads();
    vxh::set_thread_failure_handler(nullptr);
    EXPECT_EQ(heard, std::vector<std::string>{"install: disk gone"});
    EXPECT_TRUE(logs.records().empty());
}

} // namespace
