/*
 * Tests how the launcher reports failures that escape threads: through its guarded thread helpers,
 * through describe_exception and format_report, and through whole child programs. Each test in the
 * Hooks fixture runs with a root logger at info level that writes into a RecordingSink, and the
 * previous default logger is put back after the test. The thread tests check that a failed thread
 * gives exactly one critical record and that the other threads keep running. The table tests check
 * the type name, short name, message and throw-site trace of a report. Child-process tests resolve
 * the printed module offsets and build-ids with libdwfl. Death tests check that
 * install_exception_hooks ends the process with status 1.
 */
#include "app/exception_hooks.h"
#include "platform/threads.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <elfutils/libdwfl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vxh::testing_types {
// An exception type in a named namespace, so that reports must show the fully qualified name and,
// as the short name, the last part alone.
struct FileMissing : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The demangled name of this template carries its arguments: the table expects the short name to
// drop only the outer namespace and keep the inner one.
template <class T> struct Wrapped : std::logic_error {
    Wrapped() : std::logic_error("wrapped") {}
};
} // namespace vxh::testing_types

namespace {

using namespace vxh::app;
using vxh::daemon_threads_running;
using vxh::join_threads;
using vxh::start_daemon_thread;
using vxh::start_thread;
using vxh::testing_types::FileMissing;

// One logged message: its level and the raw payload, without the logger's pattern applied.
struct Record {
    spdlog::level::level_enum level;
    std::string text;
};

// base_sink locks mutex_ around each sink_it_ call, and records() takes the same mutex, so threads
// that are still logging cannot tear the copy it takes.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy, so the caller inspects it after the lock is released.
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload alone, so tests compare the message text with no level or time prefix.
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

// The root logger as the launcher sets it up, with its lines kept for the test.
class Hooks : public ::testing::Test {
protected:
    // The logger is named "root" on purpose: a later test swaps in an unnamed logger and expects
    // the report on standard error instead.
    void SetUp() override {
        previous_ = spdlog::default_logger();
        sink_ = std::make_shared<RecordingSink>();
        auto root = std::make_shared<spdlog::logger>("root", sink_);
        root->set_level(spdlog::level::info);
        spdlog::set_default_logger(root);
    }
    // Restores the saved logger, so later tests and suites log where they did before.
    void TearDown() override { spdlog::set_default_logger(previous_); }

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<RecordingSink> sink_;
};

TEST_F(Hooks, AnExceptionEscapingAThreadIsLoggedOnceAndTheProcessGoesOn) {
    bool other_ran = false;
    start_thread([] { throw FileMissing("gone"); }, "Download");
    // This thread shows that one failing thread stops neither the others nor the process.
    start_thread([&] { other_ran = true; });
    join_threads();

    EXPECT_TRUE(other_ran);
    const auto records = sink_->records();
    // Exactly one record: the failure is logged once, not once more by a second handler.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::critical);
    const std::string& text = records[0].text;
    EXPECT_EQ(text.rfind("Unhandled exception\n", 0), 0u) << text;
    EXPECT_NE(text.find("(most recent call first"), std::string::npos) << text;
    EXPECT_NE(text.find("  #0 "), std::string::npos) << text;
    // The report ends with the type and the text, as the standard report does.
    const std::string tail = "\nvxh::testing_types::FileMissing: gone";
    // Without this guard, size() minus tail.size() would wrap around on a short text, and substr
    // would throw instead of failing the check.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST_F(Hooks, DaemonThreadsAreGuardedToo) {
    start_daemon_thread([] { throw std::runtime_error("connection lost"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Poll with a deadline: daemon threads are not joined, and a daemon that never ends fails the
    // check below instead of hanging the suite.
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
    // Its destructor marks that it started and then blocks until released; copying is deleted, so
    // the shared_ptr is its only owner.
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
    // The lambda takes the only shared_ptr by move, so the object dies only when the thread drops
    // the lambda, after its empty body has returned.
    start_daemon_thread([held = std::move(held)] {});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!destroying && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both values are sampled before release: once the destructor returns, the thread may finish
    // and the count may drop.
    const bool seen_destroying = destroying;
    const int running_meanwhile = daemon_threads_running();
    release = true;
    // The assert comes after release, so a failing run does not leave the destructor spinning.
    ASSERT_TRUE(seen_destroying);
    EXPECT_GE(running_meanwhile, 1);
    // This loop shares the earlier deadline, so the whole test stays within 10 s.
    while (daemon_threads_running() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(daemon_threads_running(), 0);
}

// The inner thread is started while join_threads may already be waiting; its 50 ms sleep means a
// join that waited only for the outer thread would return before inner_done is set.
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

// One row: a thrower, the expected fully qualified and short type names, the message, and how
// format_report's text must end.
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

// With an empty message the report ends with the type alone on its last line, with no ": ". A
// thrown int has no text, and its two names are the same.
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

// Throwers that the reports must name: never inlined, and not exported (anonymous namespace), so
// that only the symbol tables name them, not the dynamic symbols.
int g_file_missing_line = 0;
// The line number is stored just before the throw, so with debug information the trace must show
// this file at exactly the throw's line.
[[gnu::noinline]] void throw_file_missing_here() {
    g_file_missing_line = __LINE__ + 1;
    throw FileMissing("gone");
}
// at(3) on an empty vector throws std::out_of_range from inside the library; the report must still
// name this caller among its first frames.
[[gnu::noinline]] int read_past_the_end() {
    const std::vector<int> none;
    return none.at(3); // thrown inside the standard library
}
[[gnu::noinline]] void fail_in_a_worker() {
    throw std::runtime_error("worker");
}
[[gnu::noinline]] void fail_first() {
    throw FileMissing("first");
}
[[gnu::noinline]] void fail_in_between() {
    throw std::runtime_error("in between");
}

// Returns what body throws, or a null pointer when it throws nothing.
std::exception_ptr caught(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

struct ThrowSiteCase {
    const char* name;
    std::function<std::exception_ptr()> fail;
    const char* thrower;  // the function the report must name near its top
    const char* not_seen; // a function the report must not name; empty: none
};
void PrintTo(const ThrowSiteCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row makes the failure in a different place: directly, inside the library, on another
// thread, or with a second throw in between.
const ThrowSiteCase kThrowSites[] = {
    {"thrown_here", [] { return caught(throw_file_missing_here); }, "throw_file_missing_here", ""},
    {"thrown_in_the_standard_library", [] { return caught([] { (void)read_past_the_end(); }); }, "read_past_the_end",
     ""},
    {"carried_from_another_thread",
     [] {
         std::exception_ptr exc;
         // The exception is caught on the worker thread; join makes the worker's write to exc
         // visible before it is returned.
         std::thread([&] { exc = caught(fail_in_a_worker); }).join();
         return exc;
     },
     "fail_in_a_worker", ""},
    {"another_failure_caught_in_between",
     [] {
         return caught([] {
             try {
                 fail_first();
             } catch (...) {
                 (void)caught(fail_in_between);
                 // Rethrows the original FileMissing. The trace must still name fail_first,
                 // although fail_in_between was thrown more recently.
                 throw;
             }
         });
     },
     "fail_first", "fail_in_between"},
};

class ThrowSite : public Hooks, public ::testing::WithParamInterface<ThrowSiteCase> {};

// A report shows where the failure was thrown, with function names (and file:line where debug
// information exists), whatever its type and wherever it is reported.
TEST_P(ThrowSite, TheReportShowsTheStackWhereTheFailureWasThrown) {
    const ThrowSiteCase& c = GetParam();
    const ExceptionReport report = describe_exception(c.fail());
    const std::string& trace = report.trace;
    // The heading says the stack shown is the throw site's, not the reporter's.
    ASSERT_EQ(trace.rfind("Stack trace of the throw site (most recent call first):\n", 0), 0u) << trace;
    const auto at = trace.find(c.thrower);
    ASSERT_NE(at, std::string::npos) << trace;
    // Counts the newlines before the thrower's name. The heading adds one, so fewer than 6 means
    // it is within roughly the first five frames.
    EXPECT_LT(std::count(trace.begin(), trace.begin() + static_cast<long>(at), '\n'), 6)
        << "the thrower is among the first frames:\n"
        << trace;
    // An empty not_seen means there is nothing to rule out; only the first character is checked.
    if (*c.not_seen != '\0') {
        EXPECT_EQ(trace.find(c.not_seen), std::string::npos) << trace;
    }
    // Finding describe_exception here would mean the trace was taken from the reporting stack.
    EXPECT_EQ(trace.find("describe_exception"), std::string::npos) << "not the reporter's stack:\n" << trace;
#ifdef VXH_DEBUG_INFO
    EXPECT_NE(trace.find("exception_hooks_test.cpp:"), std::string::npos) << trace;
    if (std::string(c.name) == "thrown_here") {
        EXPECT_NE(trace.find("exception_hooks_test.cpp:" + std::to_string(g_file_missing_line)), std::string::npos)
            << trace;
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, ThrowSite, ::testing::ValuesIn(kThrowSites),
                         [](const auto& info) { return std::string(info.param.name); });

// The critical log record of a failed thread names the throw site too.
TEST_F(Hooks, TheLogRecordOfAFailedThreadShowsTheThrowSite) {
    // The same thrower as the table, run on a guarded thread, so the critical record must carry
    // the same throw-site trace.
    start_thread(throw_file_missing_here, "Download");
    join_threads();
    const auto records = sink_->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].text.find("Stack trace of the throw site"), std::string::npos) << records[0].text;
    EXPECT_NE(records[0].text.find("throw_file_missing_here"), std::string::npos) << records[0].text;
}

TEST_F(Hooks, WithoutARecordedThrowSiteTheReportSaysWhoseStackItShows) {
    // make_exception_ptr does not go through the runtime's throw entry.
    const ExceptionReport report = describe_exception(std::make_exception_ptr(FileMissing("made")));
    // Even then, a numbered stack is printed.
    EXPECT_NE(report.trace.find("the throw site was not recorded"), std::string::npos) << report.trace;
    EXPECT_NE(report.trace.find("  #0 "), std::string::npos) << report.trace;
}

// Stands for the time before the launcher sets up logging. The report must then go to standard
// error in full, and nothing may reach the sink.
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

// The program that reports one failure (tests/app/programs), its stripped copy, and a stripped copy
// with its debug information in a file beside it.
const std::string kReportProgram = VXH_FAILURE_REPORT_PROGRAM;
// Both copies share the built program's path, with a suffix added.
const std::string kStrippedReportProgram = kReportProgram + "-stripped";
const std::string kDebugLinkedReportProgram = kReportProgram + "-debuglinked";

// With no '/' in the path, npos + 1 wraps to 0 and the whole string is returned.
std::string file_name(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

// What the program's own symbol table says of an address of it, read from the file as someone
// would who resolves a report later: the function there and the program's build-id.
struct ProgramFile {
    // The callbacks report every lookup as not found, so libdwfl reads only the file at path: no
    // separate debug file, and no server.
    explicit ProgramFile(const std::string& path) {
        static const Dwfl_Callbacks callbacks = {
            [](Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**) { return -1; },
            [](Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
                return -1;
            },
            nullptr, nullptr};
        dwfl_.reset(dwfl_begin(&callbacks));
        // A descriptor of -1 makes libdwfl open the path itself.
        module_ = dwfl_report_offline(dwfl_.get(), "program", path.c_str(), -1);
        dwfl_report_end(dwfl_.get(), nullptr, nullptr);
        // bias_ receives the load bias, which turns a report's file offset into an address in this
        // session.
        if (module_ == nullptr || dwfl_module_getelf(module_, &bias_) == nullptr) {
            throw std::runtime_error("cannot read " + path);
        }
    }
    std::string function_at(std::uint64_t offset) const {
        // Yields an empty string where the symbol table names no function.
        const char* name = dwfl_module_addrname(module_, bias_ + offset);
        return name != nullptr ? name : "";
    }
    std::string build_id() const {
        const unsigned char* bits = nullptr;
        GElf_Addr vaddr = 0;
        // n is the byte count, or negative on failure. The loop then does not run and the result
        // is empty, which the caller asserts against.
        const int n = dwfl_module_build_id(module_, &bits, &vaddr);
        std::string hex;
        for (int i = 0; i < n; ++i) {
            char two[3];
            // Two lowercase hex digits per byte; three chars leave room for the terminating NUL.
            std::snprintf(two, sizeof two, "%02x", bits[i]);
            hex += two;
        }
        return hex;
    }

private:
    // Ends the libdwfl session when the ProgramFile goes.
    std::unique_ptr<Dwfl, void (*)(Dwfl*)> dwfl_{nullptr, dwfl_end};
    Dwfl_Module* module_ = nullptr;
    Dwarf_Addr bias_ = 0;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

struct ProgramCase {
    const char* name;
    std::string program;
    bool names_the_function; // the symbol table or the debug file is still there
};
void PrintTo(const ProgramCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the stripped copy has neither a symbol table nor a debug file, so only its frame lacks the
// function name.
const ProgramCase kPrograms[] = {
    {"as_built", kReportProgram, true},
    {"stripped", kStrippedReportProgram, false},
    {"stripped_with_its_debug_file_beside_it", kDebugLinkedReportProgram, true},
};

class ReportOfAProgram : public ::testing::TestWithParam<ProgramCase> {};

// A frame gives its module and the offset in it, and the report each module's build-id once: with
// the file of that build-id, the frame of a stripped program is still resolved to its function.
TEST_P(ReportOfAProgram, FramesGiveModuleAndOffsetAndTheReportTheBuildIdOnce) {
    const ProgramCase& c = GetParam();
    vxh::test::TempDir dir;
    vxh::test::ChildProcess child(c.program, {}, {{"HOME", dir.str()}, {"DEBUGINFOD_URLS", std::nullopt}});
    // The program must print its report on standard output and exit with 0 within 30 s.
    ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0) << child.err();
    const std::string& report = child.out();

    const std::string module = file_name(c.program);
    std::smatch frame;
    // Captures the hex offset of frame #0 and the rest of that line.
    ASSERT_TRUE(std::regex_search(report, frame, std::regex("\n  #0 " + module + "\\+0x([0-9a-f]+)(.*)\n"))) << report;
    // The offset is resolved against the as-built file even for stripped runs, as a later reader
    // who holds that file would resolve it.
    const ProgramFile as_built(kReportProgram);
    EXPECT_THAT(as_built.function_at(std::stoull(frame[1], nullptr, 16)), ::testing::HasSubstr("fail_in_the_program"))
        << "the offset is the thrower's in the program file:\n"
        << report;
    if (c.names_the_function) {
        EXPECT_THAT(frame.str(2), ::testing::HasSubstr("fail_in_the_program")) << report;
#ifdef VXH_DEBUG_INFO
        EXPECT_THAT(frame.str(2), ::testing::HasSubstr("failure_report_program.cpp:")) << report;
#endif
    }
    EXPECT_GE(occurrences(report, " " + module + "+0x"), 2u) << "the thrower and main:\n" << report;

    const std::string build_id = as_built.build_id();
    ASSERT_FALSE(build_id.empty());
    // The build-id appears exactly once, on the module's own line, not on each frame.
    EXPECT_EQ(occurrences(report, build_id), 1u) << report;
    EXPECT_NE(report.find("\n  " + module + " " + build_id + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nstd::runtime_error: failed in the program"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Table, ReportOfAProgram, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// A debug-information server named by DEBUGINFOD_URLS (as several distributions set it): one that
// never answers, one that answers 404.
struct DebugServerCase {
    const char* name;
    bool answers;
};
void PrintTo(const DebugServerCase& c, std::ostream* os) {
    *os << c.name;
}

const DebugServerCase kDebugServers[] = {
    {"never_answers", false},
    {"answers_404", true},
};

class ReportWithADebugInfoServer : public ::testing::TestWithParam<DebugServerCase> {};

// A report uses only what is on the machine: it asks no server, whatever the environment says,
// and so comes back at once (it used to wait on each request, 90 s each by default).
TEST_P(ReportWithADebugInfoServer, TheReportAsksNoServerAndComesBackPromptly) {
    const DebugServerCase& c = GetParam();
    std::mutex mutex;               // guards asked
    std::vector<std::string> asked; // the paths requested
    vxh::test::TestServer server;   // goes first, with its handlers
    // Records every requested path except the readiness probe, then returns Unhandled so that
    // routing goes on.
    server.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        if (req.path != "/.test-server-ready") {
            std::lock_guard lock(mutex);
            asked.push_back(req.path);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // What a debuginfod server is asked; any other path gets the library's own 404.
    server.server().Get("/buildid/.*", [&](const httplib::Request&, httplib::Response& res) {
        // Blocking until the server stops stands for a server that never replies.
        if (!c.answers) {
            server.wait_until_stopped();
        }
        res.status = 404;
    });
    server.start();

    vxh::test::TempDir dir;
    vxh::test::ChildProcess child(kStrippedReportProgram, {},
                                  {{"HOME", dir.str()},
                                   {"DEBUGINFOD_URLS", server.url("")},
                                   {"DEBUGINFOD_CACHE_PATH", dir.str("debuginfod-cache")}});
    // Empty if the child has not ended within 5 s.
    const std::optional<int> status = child.wait(std::chrono::seconds(5));
    {
        std::lock_guard lock(mutex);
        // Checked before the status, so a run that hangs still shows which paths were requested.
        EXPECT_THAT(asked, ::testing::IsEmpty());
    }
    ASSERT_EQ(status, 0) << "the report did not come back within 5 s";
    EXPECT_NE(child.out().find("\nstd::runtime_error: failed in the program"), std::string::npos) << child.out();
}

INSTANTIATE_TEST_SUITE_P(Table, ReportWithADebugInfoServer, ::testing::ValuesIn(kDebugServers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HooksDeathTest, AnExceptionNobodyCatchesIsLoggedAndEndsTheProcessWithStatusOne) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, not
    // in a fork of this process, which may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "%l %v" pattern prints the level name, so the expected output begins with "critical".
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
    // The "LOGGED" prefix marks anything that goes through the logger: an interrupt must print
    // KeyboardInterrupt and exit with 1, with no log line.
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
