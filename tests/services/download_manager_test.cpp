/*
 * Checks the download job against scripted fake downloaders, and end to end against the segmented
 * downloader and a local HTTP server. The fixture points the root logger at a sink that writes
 * into a shared Journal. The fakes, the timing sleep hook and the progress callback write there
 * too, so one ordered list holds downloader calls, reports, waits and log lines, and most tests
 * compare it to an exact expected sequence. make_job hands the factory one Script per downloader
 * creation, and on_report lets a test act from inside the callback on the job's thread. The
 * end-to-end fixtures pass an empty factory so the job builds its own downloader, then check
 * reports, file contents and how soon a cancel or an owner stop ends the run.
 */
#include "Class/download_manager.h"
#include "platform/http_client.h"
#include "platform/segmented_downloader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vxh {
namespace {

using namespace std::chrono_literals;
using http::ErrorKind;
using http::HttpError;
using ::testing::ElementsAreArray;
using Lines = std::vector<std::string>;

// Only the constructor test looks at this address: the fakes never connect, so it appears in
// factory_calls_ and is compared verbatim.
constexpr const char* kUrl = "http://127.0.0.1:1/recuperer_fichier/VXH_Patch.7z";
// Passed to the job as its destination and returned by every fake's destination(), so a successful
// start_download is expected to return exactly this string.
constexpr const char* kDest = "/games/Vexhollow/VXH_Patch.7z";
// The final failed text when attempts fail with ErrorKind::timeout; the other kinds end with
// "Unable to connect: " followed by the downloader's message, as the UnreachableTest cases show.
constexpr const char* kTimeoutText =
    "Connection timed out after 3 attempts. Please check your network or try again later.";

// Short, distinct waits so the journal shows which wait was made.
constexpr auto kPoll = 1ms;
// The wait between failed attempts; in the journal each retry text is followed by "wait 7ms".
constexpr auto kRetry = 7ms;
// The wait after a polling round whose query or callback threw, followed by the ordinary poll
// wait.
constexpr auto kFailedRound = 3ms;
// The wait the job makes on cancel between resuming a paused downloader and stopping it.
constexpr auto kCancelResume = 5ms;

// fast_timing's sleep hook and the expected lists both build their lines here, so they match
// character for character: kRetry gives "wait 7ms".
std::string wait_line(std::chrono::milliseconds d) {
    return fmt::format("wait {}ms", d.count());
}

// Everything the job does, in order, from every thread: downloader calls, reports,
// waits and log lines. One list makes the order itself checkable.
class Journal {
public:
    // The lock is released before notify_all, so woken waiters do not immediately block on a mutex
    // that is still held. Each add wakes every wait_for_count caller so it can recount.
    void add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    // Returns a copy, so a test can scan it while the job's thread keeps appending.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts lines that contain part anywhere, not lines equal to it: "log " counts every logged
    // record and "start " counts "start 1".
    std::size_t count_containing(const std::string& part) const {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // Blocks for up to 10 s until at least n lines contain part, rescanning the whole list on each
    // wakeup. It returns false on timeout, and callers ASSERT on the result so a missing line
    // fails the test instead of hanging it.
    bool wait_for_count(const std::string& part, std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
                       return l.find(part) != std::string::npos;
                   })) >= n;
        });
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Routes the root logger into the journal for the test's lifetime.
class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit JournalSink(Journal& journal) : journal_(journal) {}

protected:
    // Each record becomes "log <level> <payload>", so an error logged as "Download error: X" reads
    // "log error Download error: X", the form the expected lists use. base_sink calls this while
    // holding its own mutex, and the journal then takes its separate one.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        journal_.add(fmt::format("log {} {}", std::string_view(level.data(), level.size()),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
    }
    // Records go to the journal at once, so there is nothing to flush.
    void flush_() override {}

private:
    Journal& journal_;
};

// How one scripted downloader behaves.
struct Script {
    std::optional<HttpError> create_error;        // the factory throws this instead of making it
    std::optional<HttpError> start_error;         // start() throws this
    std::optional<std::string> start_other_error; // start() throws std::runtime_error with this text
    int rounds = 1;       // progress reads while downloading until the transfer ends; -1: never ends
    bool finishes = true; // false: at the end errors appear but the status stays "downloading"
    // Replaces the downloader's error list on the round the transfer ends, whether or not the
    // status becomes "finished".
    std::vector<std::string> errors_at_end;
    // With false, is_successful answers false even when the error list is empty.
    bool successful = true;
    std::optional<std::string> first_progress_throws; // the first progress() read throws this
    // Returned by every progress read. The default 0.5 gives progress 50 and "(50.00%)" in
    // kLine50.
    double fraction = 0.5;
    std::string speed = "1.5 MB/s";
    std::string downloaded = "60 MB";
    std::string total = "120 MB";
    std::string remaining = "40 seconds";
};

// Builds a script whose start() throws an HttpError of this kind and text. The fake then records
// the text as an error and leaves its status at "finished".
Script start_fails(ErrorKind kind, const std::string& text) {
    Script s;
    s.start_error = HttpError(kind, text);
    return s;
}

// Keeps the real downloader's state rules: pause/resume/stop act only in their
// matching state, a failed start leaves "finished", a stopped one stays "downloading".
class FakeDownloader final : public FileDownloader {
public:
    // id is the creation number the factory assigns; note() puts it into every journal line, e.g.
    // "start 2".
    FakeDownloader(int id, Script script, Journal& journal) : id_(id), script_(std::move(script)), journal_(journal) {}

    // The journal gets "start N" before any check, so a start that throws still shows up in the
    // sequence, e.g. "start 1" before retry(1). A second call throws logic_error.
    void start() override {
        std::lock_guard lock(mutex_);
        note("start");
        if (status_ != "ready") {
            throw std::logic_error("a downloader starts once");
        }
        // An HttpError start records the message and ends as "finished". SecondAttemptSucceeds
        // reads that status during the retry report.
        if (script_.start_error) {
            status_ = "finished";
            errors_.emplace_back(script_.start_error->what());
            throw *script_.start_error;
        }
        // Any other start error also ends as "finished" but adds no error text.
        // OtherStartErrorIsNotRetried expects the job to give up after this single attempt.
        if (script_.start_other_error) {
            status_ = "finished";
            throw std::runtime_error(*script_.start_other_error);
        }
        status_ = "downloading";
    }
    std::string status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    // A stopped transfer counts as finished even though its status stays "downloading", so a poll
    // loop that checks this ends after stop().
    bool is_finished() const override {
        std::lock_guard lock(mutex_);
        return status_ == "finished" || stopped_;
    }
    // A stopped transfer answers false without throwing. Otherwise the status must be "finished",
    // or it throws with the current status in its message. ErrorButNeverFinished expects that
    // message in the job's failed report.
    bool is_successful() override {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return false;
        }
        if (status_ != "finished") {
            throw std::runtime_error(fmt::format(
                "The download task must be finished in order to see if it's successful. (current status is {})",
                status_));
        }
        return script_.successful && errors_.empty();
    }
    std::vector<std::string> errors() const override {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    // The progress read is the fake's clock. A scripted throw happens once, before any round is
    // counted. After that, each read while downloading and not stopped counts a round. On the read
    // that reaches rounds, the script's end errors are set, and the status becomes "finished" if
    // finishes is true.
    double progress() const override {
        std::lock_guard lock(mutex_);
        if (script_.first_progress_throws && !progress_thrown_) {
            progress_thrown_ = true;
            throw std::runtime_error(*script_.first_progress_throws);
        }
        // Short-circuiting means rounds_done_ grows only on counted reads: paused reads, stopped
        // reads and rounds = -1 never reach the increment. So -1 never ends, and in
        // PausedTransferKeepsPolling four counted reads plus two paused ones give six status
        // lines.
        if (status_ == "downloading" && !stopped_ && script_.rounds >= 0 && ++rounds_done_ == script_.rounds) {
            errors_ = script_.errors_at_end;
            if (script_.finishes) {
                status_ = "finished";
            }
        }
        return script_.fraction;
    }
    // A paused transfer shows "0 bytes/s" and "0 seconds". These are the values
    // PausedTransferKeepsPolling expects in its two paused lines, while the fraction keeps showing
    // 50.
    std::string speed_text() const override {
        std::lock_guard lock(mutex_);
        return status_ == "paused" ? "0 bytes/s" : script_.speed;
    }
    // Not locked: these return const script fields, which no other thread writes.
    std::string downloaded_text() const override { return script_.downloaded; }
    std::string total_text() const override { return script_.total; }
    std::string remaining_text() const override {
        std::lock_guard lock(mutex_);
        return status_ == "paused" ? "0 seconds" : script_.remaining;
    }
    // Pausing acts only on a running, unstopped transfer. Any other call is journaled as "pause N
    // ignored", e.g. a pause made before start().
    void pause() override {
        std::lock_guard lock(mutex_);
        const bool acts = status_ == "downloading" && !stopped_;
        if (acts) {
            status_ = "paused";
        }
        note(acts ? "pause" : "pause ignored");
    }
    // Resuming acts only from "paused", so a second resume is journaled as ignored.
    void resume() override {
        std::lock_guard lock(mutex_);
        const bool acts = status_ == "paused";
        if (acts) {
            status_ = "downloading";
        }
        note(acts ? "resume" : "resume ignored");
    }
    // Stop acts at most once and only while downloading, so a cancel before start() shows "stop 1
    // ignored". The status is left at "downloading", as a stopped real downloader keeps it.
    void stop() override {
        std::lock_guard lock(mutex_);
        const bool acts = status_ == "downloading" && !stopped_;
        stopped_ = stopped_ || acts;
        note(acts ? "stop" : "stop ignored");
    }
    std::string destination() const override { return kDest; }

private:
    // Puts the id after the first word, so "stop ignored" from downloader 2 becomes "stop 2
    // ignored" and a plain "start" becomes "start 2".
    void note(const std::string& what) const {
        const auto space = what.find(' ');
        journal_.add(space == std::string::npos
                         ? fmt::format("{} {}", what, id_)
                         : fmt::format("{} {}{}", what.substr(0, space), id_, what.substr(space)));
    }

    const int id_;
    const Script script_;
    Journal& journal_;
    mutable std::mutex mutex_;             // guards everything below
    mutable std::string status_ = "ready"; // a progress read can end the scripted transfer
    // Not mutable because only stop() writes it. It is read under mutex_ by the const queries.
    bool stopped_ = false;
    // Makes first_progress_throws fire on the first read only.
    mutable bool progress_thrown_ = false;
    // Counts only reads taken while downloading and not stopped.
    mutable int rounds_done_ = 0;
    mutable std::vector<std::string> errors_;
};

// A copy of one callback invocation, kept so tests can inspect progress, text and flags after the
// run.
struct Report {
    double progress;
    std::string status;
    ProgressFlags flags;
};

std::string report_line(double progress, const std::string& status, ProgressFlags f) {
    const char* kind = f.connecting ? "connecting" : f.failed ? "failed" : f.completed ? "completed" : "progress";
    return fmt::format("{} {:g} {}", kind, progress, status);
}

// Connecting and failed reports are expected with progress 0.
std::string connecting(const std::string& text) {
    return report_line(0, text, {.connecting = true});
}
std::string failed(const std::string& text) {
    return report_line(0, text, {.failed = true});
}
// retry(1) gives "Connection timed out. Retrying (1/3)...". The tests expect this same text after
// refused connections and HTTP errors, not only after timeouts.
std::string retry(int n) {
    return connecting(fmt::format("Connection timed out. Retrying ({}/3)...", n));
}
const std::string kConnecting = connecting("Connecting to server...");
const std::string kCompleted = report_line(100, "Download completed successfully.", {.completed = true});
const std::string kCancelled = failed("Download cancelled by user.");
// The status line of a default Script: speed, downloaded and total, the fraction 0.5 shown as
// "(50.00%)", then the remaining time followed by "left".
const std::string kLine50 = "progress 50 Speed: 1.5 MB/s | Downloaded: 60 MB of 120 MB (50.00%) 40 seconds left";

class DownloadManagerTest : public ::testing::Test {
protected:
    // Every test's log output lands in its own journal, at trace level so no record is filtered
    // out.
    void SetUp() override {
        previous_logger_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("root", std::make_shared<JournalSink>(journal_));
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // Restoring the previous logger matters: the sink refers to this fixture's journal, which is
    // destroyed with the fixture.
    void TearDown() override { spdlog::set_default_logger(previous_logger_); }

    // Each wait is journaled when it begins and then really slept, so the journal shows where the
    // job paused between steps.
    DownloadTiming fast_timing() {
        DownloadTiming t;
        t.poll = kPoll;
        t.retry_wait = kRetry;
        t.after_failed_round = kFailedRound;
        t.cancel_resume = kCancelResume;
        t.sleep = [this](std::chrono::milliseconds d) {
            journal_.add(wait_line(d));
            std::this_thread::sleep_for(d);
        };
        return t;
    }

    // The job reads its downloaders from scripts_, one per creation, in order.
    DownloadManager& make_job(std::vector<Script> scripts, std::optional<DownloadTiming> timing = std::nullopt) {
        // Copied into a deque so each creation can take the front script in order.
        scripts_.assign(scripts.begin(), scripts.end());
        // Records the call, numbers the downloader and takes the next script. An unscripted
        // creation fails the test but still gets a default Script, so the job can carry on. A
        // create_error is journaled as "new N fails" and then thrown. The stop token is not used
        // by the fakes.
        auto factory = [this](const std::string& url, const std::string& dest, int timeout_s, std::stop_token) {
            factory_calls_.push_back(fmt::format("{} -> {} ({} s)", url, dest, timeout_s));
            const int id = ++created_;
            if (scripts_.empty()) {
                ADD_FAILURE() << "downloader " << id << " was not scripted";
                scripts_.emplace_back();
            }
            Script script = std::move(scripts_.front());
            scripts_.pop_front();
            if (script.create_error) {
                journal_.add(fmt::format("new {} fails", id));
                throw *script.create_error;
            }
            journal_.add(fmt::format("new {}", id));
            return std::make_unique<FakeDownloader>(id, std::move(script), journal_);
        };
        // The report is journaled before on_report runs, so anything the test does from on_report
        // appears after the report that set it off, e.g. kConnecting followed by "pause 1
        // ignored".
        auto callback = [this](double progress, const std::string& status, ProgressFlags flags) {
            EXPECT_LE(int(flags.connecting) + int(flags.failed) + int(flags.completed), 1) << status;
            journal_.add(report_line(progress, status, flags));
            {
                std::lock_guard lock(reports_mutex_);
                reports_.push_back({progress, status, flags});
            }
            if (on_report) {
                on_report(Report{progress, status, flags});
            }
        };
        // Without a timing argument the short fast_timing waits are used.
        job_ = std::make_unique<DownloadManager>(kUrl, kDest, callback, factory, timing.value_or(fast_timing()));
        return *job_;
    }

    std::vector<Report> reports() {
        std::lock_guard lock(reports_mutex_);
        return reports_;
    }
    // Keeps only plain progress reports, the "Speed: ..." lines, dropping connecting, failed and
    // completed ones.
    std::vector<Report> status_lines() {
        auto all = reports();
        std::erase_if(all, [](const Report& r) { return r.flags.connecting || r.flags.failed || r.flags.completed; });
        return all;
    }
    // The journal from the line after `marker` on.
    std::vector<std::string> journal_after(const std::string& marker) {
        const auto lines = journal_.lines();
        const auto it = std::find(lines.begin(), lines.end(), marker);
        EXPECT_NE(it, lines.end()) << marker;
        // If the marker is missing, the non-fatal expectation fails and an empty list is returned
        // for the comparison that follows.
        return it == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, lines.end());
    }
    // True when `expected` appears in the journal in this order, other lines between allowed.
    bool journal_has_in_order(const std::vector<std::string>& expected) {
        const auto lines = journal_.lines();
        auto it = lines.begin();
        for (const auto& e : expected) {
            it = std::find(it, lines.end(), e);
            if (it == lines.end()) {
                return false;
            }
            ++it;
        }
        return true;
    }

    Journal journal_;
    std::function<void(const Report&)> on_report; // runs inside the callback, on the job's thread
    std::vector<std::string> factory_calls_;
    // Owned by the fixture so the job outlives the reference make_job returns.
    std::unique_ptr<DownloadManager> job_;

private:
    std::shared_ptr<spdlog::logger> previous_logger_;
    std::deque<Script> scripts_;
    int created_ = 0;
    std::mutex reports_mutex_;
    std::vector<Report> reports_;
};

// The constructor itself calls the factory with a 30 s timeout, so the first downloader exists and
// reads "ready" before start_download is ever called.
TEST_F(DownloadManagerTest, ConstructorCreatesTheFirstDownloaderWithThirtySecondTimeout) {
    auto& job = make_job({Script{}});
    EXPECT_THAT(factory_calls_, ElementsAreArray(Lines{fmt::format("{} -> {} (30 s)", kUrl, kDest)}));
    EXPECT_EQ(job.url, kUrl);
    EXPECT_EQ(job.dest_folder, kDest);
    EXPECT_EQ(job.timeout, 30);
    EXPECT_FALSE(job.is_cancelled);
    EXPECT_EQ(job.retry_count, 0);
    EXPECT_EQ(job.max_retries, 3);
    EXPECT_EQ(job.downloader_status(), "ready");
}

// A factory error from the constructor reaches the caller as the same HttpError with its text
// unchanged.
TEST_F(DownloadManagerTest, ConstructorPassesOnTheFirstDownloadersFailure) {
    Script unreachable;
    unreachable.create_error = HttpError(ErrorKind::connection, "Could not resolve host: api.vexhollow.example");
    try {
        make_job({unreachable});
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_STREQ(e.what(), "Could not resolve host: api.vexhollow.example");
    }
}

// Three attempts, 2 retry texts with a wait after each, no wait after the third, one
// failed report and one log line.
struct UnreachableCase {
    const char* name;
    ErrorKind kind;
    const char* error;
    bool later_creations_fail; // attempts 2 and 3 fail while the replacement is created
    std::string final_text;
};
// Lets gtest print a parameter by its case name in failure messages instead of dumping its raw
// bytes.
void PrintTo(const UnreachableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreachableTest : public DownloadManagerTest, public ::testing::WithParamInterface<UnreachableCase> {};

// The first downloader always fails at start(); the later two fail at start() or at creation,
// depending on the case. The expected sequence has retry texts 1 and 2, each followed by a retry
// wait, then the third attempt and directly the failed report: no third retry text and no wait
// after the last try.
TEST_P(UnreachableTest, ThreeAttemptsThenOneFailedReport) {
    const auto& c = GetParam();
    Script later = start_fails(c.kind, c.error);
    // When creation fails, that attempt journals only "new N fails" and no start line.
    if (c.later_creations_fail) {
        later = Script{};
        later.create_error = HttpError(c.kind, c.error);
    }
    auto& job = make_job({start_fails(c.kind, c.error), later, later});

    EXPECT_EQ(job.start_download(), std::nullopt);

    const auto attempt = [&](int n) -> std::vector<std::string> {
        if (c.later_creations_fail) {
            return {fmt::format("new {} fails", n)};
        }
        return {fmt::format("new {}", n), fmt::format("start {}", n)};
    };
    std::vector<std::string> expected = {"new 1", kConnecting, "start 1", retry(1), wait_line(kRetry)};
    for (const auto& l : attempt(2)) {
        expected.push_back(l);
    }
    expected.push_back(retry(2));
    expected.push_back(wait_line(kRetry));
    for (const auto& l : attempt(3)) {
        expected.push_back(l);
    }
    expected.push_back(failed(c.final_text));
    expected.push_back("log error Download error: " + c.final_text);
    EXPECT_THAT(journal_.lines(), ElementsAreArray(expected));
    EXPECT_EQ(job.retry_count, 3);
    // The job keeps the last downloader it managed to make: the first when the replacements could
    // not be created, otherwise the third. Both end "finished" after their failed start.
    EXPECT_EQ(job.downloader_status(), "finished");
}

INSTANTIATE_TEST_SUITE_P(
    DownloadManager, UnreachableTest,
    ::testing::Values(
        UnreachableCase{"Refused", ErrorKind::connection, "Failed to connect to 127.0.0.1 port 1: Connection refused",
                        false, "Unable to connect: Failed to connect to 127.0.0.1 port 1: Connection refused"},
        UnreachableCase{"TimedOut", ErrorKind::timeout, "Connection timed out after 30000 milliseconds", false,
                        kTimeoutText},
        UnreachableCase{"HttpNotFound", ErrorKind::status, "404 Client Error: Not Found", false,
                        "Unable to connect: 404 Client Error: Not Found"},
        UnreachableCase{"ReplacementCannotBeCreated", ErrorKind::connection, "Connection refused", true,
                        "Unable to connect: Connection refused"},
        UnreachableCase{"ReplacementTimesOut", ErrorKind::timeout, "Operation timed out", true, kTimeoutText}),
    [](const auto& info) { return std::string(info.param.name); });

// A start error that is not an HttpError gets one attempt: the report is prefixed "Error: ", the
// log line carries the bare text, and retry_count stays 0.
TEST_F(DownloadManagerTest, OtherStartErrorIsNotRetried) {
    Script s;
    s.start_other_error = "No space left on device";
    auto& job = make_job({s});

    EXPECT_EQ(job.start_download(), std::nullopt);

    EXPECT_THAT(journal_.lines(),
                ElementsAreArray(Lines{"new 1", kConnecting, "start 1", failed("Error: No space left on device"),
                                       "log error Download error: No space left on device"}));
    EXPECT_EQ(job.retry_count, 0);
}

// A refused first start is retried once. The second start polls once, reports kLine50 and
// completes, and retry_count ends at 1.
TEST_F(DownloadManagerTest, SecondAttemptSucceeds) {
    auto& job = make_job({start_fails(ErrorKind::connection, "Connection refused"), Script{}});
    std::string status_while_waiting;
    on_report = [&](const Report& r) {
        // Runs during the retry report, while the failed first downloader is still the job's
        // current one.
        if (r.status.starts_with("Connection timed out. Retrying")) {
            status_while_waiting = job.downloader_status();
        }
    };

    EXPECT_EQ(job.start_download(), std::optional<std::string>(kDest));

    EXPECT_THAT(journal_.lines(), ElementsAreArray(Lines{"new 1", kConnecting, "start 1", retry(1), wait_line(kRetry),
                                                         "new 2", "start 2", wait_line(kPoll), kLine50, kCompleted}));
    EXPECT_EQ(job.retry_count, 1);
    // The window takes a failed start as "no download running" while the job waits.
    EXPECT_EQ(status_while_waiting, "finished");
}

// With an unknown size, each round reports progress 0 and "(0.00%)". Only the completed report
// carries 100. Each status line is preceded by its poll wait.
TEST_F(DownloadManagerTest, UnknownSizeShowsZeroUntilCompleted) {
    Script s;
    s.rounds = 2;
    s.fraction = 0;
    s.downloaded = "0 bytes";
    s.total = "0 bytes";
    s.remaining = "0 seconds";
    auto& job = make_job({s});

    EXPECT_EQ(job.start_download(), std::optional<std::string>(kDest));

    const std::string line = "progress 0 Speed: 1.5 MB/s | Downloaded: 0 bytes of 0 bytes (0.00%) 0 seconds left";
    EXPECT_THAT(journal_after("start 1"),
                ElementsAreArray(Lines{wait_line(kPoll), line, wait_line(kPoll), line, kCompleted}));
}

struct StatusLineCase {
    const char* name;
    double fraction;
    std::string speed, downloaded, total, remaining;
    std::string expected;
};
void PrintTo(const StatusLineCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusLineTest : public DownloadManagerTest, public ::testing::WithParamInterface<StatusLineCase> {};

TEST_P(StatusLineTest, PiecesInOrderAndTwoDecimalPercentage) {
    const auto& c = GetParam();
    Script s;
    s.fraction = c.fraction;
    s.speed = c.speed;
    s.downloaded = c.downloaded;
    s.total = c.total;
    s.remaining = c.remaining;
    auto& job = make_job({s});

    job.start_download();

    const auto lines = status_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, c.expected);
    EXPECT_EQ(lines[0].progress, c.fraction * 100); // not rounded
}

INSTANTIATE_TEST_SUITE_P(
    DownloadManager, StatusLineTest,
    ::testing::Values(
        StatusLineCase{"MidTransfer", 0.0941, "2.3 MB/s", "120.4 MB", "1.25 GB", "8 minutes, 24 seconds",
                       "Speed: 2.3 MB/s | Downloaded: 120.4 MB of 1.25 GB (9.41%) 8 minutes, 24 seconds left"},
        StatusLineCase{"RoundsToTwoDecimals", 0.123456, "512 B/s", "1,000 B", "8 kB", "TBD",
                       "Speed: 512 B/s | Downloaded: 1,000 B of 8 kB (12.35%) TBD left"},
        StatusLineCase{"AlmostDoneShowsHundred", 0.999999, "0 bytes/s", "1.25 GB", "1.25 GB", "0 seconds",
                       "Speed: 0 bytes/s | Downloaded: 1.25 GB of 1.25 GB (100.00%) 0 seconds left"},
        StatusLineCase{"Whole", 1.0, "1 byte/s", "2 kB", "2 kB", "1 second",
                       "Speed: 1 byte/s | Downloaded: 2 kB of 2 kB (100.00%) 1 second left"},
        StatusLineCase{"Tiny", 0.00004, "1 byte/s", "1 byte", "24.5 kB", "1 year, 2 months",
                       "Speed: 1 byte/s | Downloaded: 1 byte of 24.5 kB (0.00%) 1 year, 2 months left"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadManagerTest, PausedTransferKeepsPolling) {
    Script s;
    s.rounds = 4; // counted only while downloading
    auto& job = make_job({s});
    int line_no = 0;
    std::vector<std::string> answers;
    on_report = [&](const Report& r) {
        if (r.status.starts_with("Speed: ")) {
            ++line_no;
            if (line_no == 2 || line_no == 4) {
                answers.push_back(job.pause_download());
            }
        }
    };

    EXPECT_EQ(job.start_download(), std::optional<std::string>(kDest));

    EXPECT_EQ(answers, (std::vector<std::string>{"paused", "resumed"}));
    const auto lines = status_lines();
    ASSERT_EQ(lines.size(), 6u);
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(lines[i].status, "Speed: 0 bytes/s | Downloaded: 60 MB of 120 MB (50.00%) 0 seconds left") << i;
        EXPECT_EQ(lines[i].progress, 50);
    }
    EXPECT_EQ(lines[4].status, lines[0].status);
    EXPECT_EQ(reports().back().status, "Download completed successfully.");
}

// A pause made during the connecting report reaches a downloader that has not started, so the fake
// ignores it. The job still answers "paused", and the start that follows runs normally to
// completion.
TEST_F(DownloadManagerTest, PauseWhileConnectingAnswersPausedAndPausesNothing) {
    auto& job = make_job({Script{}});
    std::string answer;
    on_report = [&](const Report& r) {
        if (r.flags.connecting) {
            answer = job.pause_download();
        }
    };

    EXPECT_EQ(job.start_download(), std::optional<std::string>(kDest));

    EXPECT_EQ(answer, "paused");
    EXPECT_THAT(journal_.lines(), ElementsAreArray(Lines{"new 1", kConnecting, "pause 1 ignored", "start 1",
                                                         wait_line(kPoll), kLine50, kCompleted}));
}

// The window's thread pauses and then cancels while the job polls on its own thread.
TEST_F(DownloadManagerTest, CancelWhilePausedResumesThenStops) {
    Script endless;
    endless.rounds = -1;
    auto& job = make_job({endless});
    std::optional<std::string> result = "not returned";
    // start_download runs on its own thread while this thread acts as the window.
    std::thread download([&] { result = job.start_download(); });

    // Two status lines mean the transfer is running and being polled.
    ASSERT_TRUE(journal_.wait_for_count("progress 50 Speed: 1.5 MB/s", 2));
    EXPECT_EQ(job.pause_download(), "paused");
    // A zero-speed line means the pause has taken effect and a poll has seen it.
    ASSERT_TRUE(journal_.wait_for_count("Speed: 0 bytes/s", 1));
    job.cancel_download();
    download.join();

    EXPECT_EQ(result, std::nullopt);
    // The job may report before the stop lands: it only watches the flag, set first.
    EXPECT_TRUE(journal_has_in_order({"pause 1", "resume 1", wait_line(kCancelResume), "stop 1"}));
    EXPECT_EQ(report_line(reports().back().progress, reports().back().status, reports().back().flags), kCancelled);
    // The cancel's failed report appears once, and no log line of any level is written for a
    // cancel.
    EXPECT_EQ(journal_.count_containing(kCancelled), 1u);
    EXPECT_EQ(journal_.count_containing("log "), 0u);
}

// A cancel while the job connects: no attempt starts after it, and the job ends at once with
// the cancel's report (a downloader already made is asked to stop, which it ignores until started).
struct CancelWhileConnectingCase {
    const char* name;
    std::vector<Script> scripts;
    std::string cancel_on; // the report during which the window cancels
    std::vector<std::string> expected;
};
void PrintTo(const CancelWhileConnectingCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelWhileConnectingTest : public DownloadManagerTest,
                                  public ::testing::WithParamInterface<CancelWhileConnectingCase> {};

// The cancel is made from inside the callback, on the job's thread. The expected lists show no
// "new" or "start" after it, no retry wait either, and a stop that the not-yet-started downloader
// ignores.
TEST_P(CancelWhileConnectingTest, EndsWithTheCancelAndNoFurtherAttempt) {
    const auto& c = GetParam();
    auto& job = make_job(c.scripts);
    on_report = [&](const Report& r) {
        if (report_line(r.progress, r.status, r.flags) == c.cancel_on) {
            job.cancel_download();
        }
    };

    EXPECT_EQ(job.start_download(), std::nullopt);

    EXPECT_THAT(journal_.lines(), ElementsAreArray(c.expected));
    EXPECT_TRUE(job.is_cancelled);
}

// Copied by value into every case that uses it, so each fake gets its own script.
const auto kRefused = start_fails(ErrorKind::connection, "Connection refused");

INSTANTIATE_TEST_SUITE_P(
    DownloadManager, CancelWhileConnectingTest,
    ::testing::Values(
        CancelWhileConnectingCase{
            "BeforeTheFirstStart", {Script{}}, kConnecting, {"new 1", kConnecting, "stop 1 ignored", kCancelled}},
        CancelWhileConnectingCase{"AfterAFailedStart",
                                  {kRefused, Script{}},
                                  retry(1),
                                  {"new 1", kConnecting, "start 1", retry(1), "stop 1 ignored", kCancelled}},
        CancelWhileConnectingCase{"AfterTheSecondFailedStart",
                                  {kRefused, kRefused, kRefused},
                                  retry(2),
                                  {"new 1", kConnecting, "start 1", retry(1), wait_line(kRetry), "new 2", "start 2",
                                   retry(2), "stop 2 ignored", kCancelled}}),
    [](const auto& info) { return std::string(info.param.name); });

// How a transfer that stops polling without success is reported, and logged as an error.
struct TransferEndCase {
    const char* name;
    Script script;
    std::vector<std::string> expected_after_start;
};
void PrintTo(const TransferEndCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferEndTest : public DownloadManagerTest, public ::testing::WithParamInterface<TransferEndCase> {};

// Each case ends failed, so start_download returns nothing, and the lines after "start 1" are
// compared exactly.
TEST_P(TransferEndTest, ReportsTheFailure) {
    auto& job = make_job({GetParam().script});

    EXPECT_EQ(job.start_download(), std::nullopt);

    EXPECT_THAT(journal_after("start 1"), ElementsAreArray(GetParam().expected_after_start));
}

// Builds a script whose transfer ends on read number rounds, with these end errors, this success
// answer, and a finished status or not.
Script transfer_end(int rounds, std::vector<std::string> errors, bool successful, bool finishes) {
    Script s;
    s.rounds = rounds;
    s.errors_at_end = std::move(errors);
    s.successful = successful;
    s.finishes = finishes;
    return s;
}

// The text FakeDownloader::is_successful throws when the status is still "downloading".
// ErrorButNeverFinished expects it reported with the "Error: " prefix and logged without it.
const std::string kNotFinished =
    "The download task must be finished in order to see if it's successful. (current status is downloading)";

// With several downloader errors, only the first one goes into "Download failed: ...". An
// unsuccessful end with no errors reports the bare "Download failed". In the third case the round
// whose errors appear ends polling although the status stays "downloading".
INSTANTIATE_TEST_SUITE_P(
    DownloadManager, TransferEndTest,
    ::testing::Values(TransferEndCase{"DownloaderErrorsTakesTheFirst",
                                      transfer_end(2, {"Connection reset by peer", "part 3 failed"}, false, true),
                                      {wait_line(kPoll), kLine50, wait_line(kPoll), kLine50,
                                       failed("Download failed: Connection reset by peer"),
                                       "log error Download error: Download failed: Connection reset by peer"}},
                      TransferEndCase{"UnsuccessfulWithoutErrors",
                                      transfer_end(1, {}, false, true),
                                      {wait_line(kPoll), kLine50, failed("Download failed"),
                                       "log error Download error: Download failed"}},
                      TransferEndCase{"ErrorButNeverFinished",
                                      transfer_end(1, {"Connection reset by peer"}, false, false),
                                      {wait_line(kPoll), kLine50, failed("Error: " + kNotFinished),
                                       "log error Download error: " + kNotFinished}}),
    [](const auto& info) { return std::string(info.param.name); });

// A round that throws is logged, followed by the longer wait, and the loop goes on.
struct FailedRoundCase {
    const char* name;
    Script script;
    bool callback_throws; // on the first status line
    std::vector<std::string> expected_after_start;
};
void PrintTo(const FailedRoundCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedRoundTest : public DownloadManagerTest, public ::testing::WithParamInterface<FailedRoundCase> {};

// Both cases still complete. The failed round is logged as "Error updating download status: ...",
// then the job waits kFailedRound, then the ordinary poll wait before the next round.
TEST_P(FailedRoundTest, IsLoggedAndPollingGoesOn) {
    const auto& c = GetParam();
    bool thrown = false;
    on_report = [&](const Report& r) {
        // Throws once, on the first status line; kLine50 is already in the journal by then,
        // because the callback journals before on_report runs.
        if (c.callback_throws && !thrown && r.status.starts_with("Speed: ")) {
            thrown = true;
            throw std::runtime_error("label is gone");
        }
    };
    auto& job = make_job({c.script});

    EXPECT_EQ(job.start_download(), std::optional<std::string>(kDest));

    EXPECT_THAT(journal_after("start 1"), ElementsAreArray(c.expected_after_start));
}

// With rounds(2), the CallbackThrows case still has a second round to report after the throw.
Script rounds(int n) {
    Script s;
    s.rounds = n;
    return s;
}

// The throw comes before any round is counted, so the default single round still ends the transfer
// on the next read.
Script first_progress_throws(const std::string& text) {
    Script s;
    s.first_progress_throws = text;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    DownloadManager, FailedRoundTest,
    ::testing::Values(FailedRoundCase{"CallbackThrows",
                                      rounds(2),
                                      true,
                                      {wait_line(kPoll), kLine50,
                                       "log error Error updating download status: label is gone",
                                       wait_line(kFailedRound), wait_line(kPoll), kLine50, kCompleted}},
                      FailedRoundCase{"QueryThrows",
                                      first_progress_throws("sampler stopped"),
                                      false,
                                      {wait_line(kPoll), "log error Error updating download status: sampler stopped",
                                       wait_line(kFailedRound), wait_line(kPoll), kLine50, kCompleted}}),
    [](const auto& info) { return std::string(info.param.name); });

// A callback that throws on a report before the end (connecting, retrying) ends the run through
// the general handler, whose failed report is the one final report.
struct CallbackThrowsCase {
    const char* name;
    std::vector<Script> scripts;
    std::string throw_on;
    std::vector<std::string> expected;
};
void PrintTo(const CallbackThrowsCase& c, std::ostream* os) {
    *os << c.name;
}

class CallbackThrowsTest : public DownloadManagerTest, public ::testing::WithParamInterface<CallbackThrowsCase> {};

// A throw from the callback before the transfer yields "Error: extraction failed" and its log
// line. OnConnecting never calls start(), and OnRetryText makes no retry wait and no second
// downloader.
TEST_P(CallbackThrowsTest, EndsWithErrorReport) {
    const auto& c = GetParam();
    auto& job = make_job(c.scripts);
    on_report = [&](const Report& r) {
        if (report_line(r.progress, r.status, r.flags) == c.throw_on) {
            throw std::runtime_error("extraction failed");
        }
    };

    EXPECT_EQ(job.start_download(), std::nullopt);

    EXPECT_THAT(journal_.lines(), ElementsAreArray(c.expected));
}

const std::string kCallbackError = failed("Error: extraction failed");
const std::string kCallbackErrorLog = "log error Download error: extraction failed";

INSTANTIATE_TEST_SUITE_P(
    DownloadManager, CallbackThrowsTest,
    ::testing::Values(
        CallbackThrowsCase{
            "OnConnecting", {Script{}}, kConnecting, {"new 1", kConnecting, kCallbackError, kCallbackErrorLog}},
        CallbackThrowsCase{"OnRetryText",
                           {kRefused, Script{}},
                           retry(1),
                           {"new 1", kConnecting, "start 1", retry(1), kCallbackError, kCallbackErrorLog}}),
    [](const auto& info) { return std::string(info.param.name); });

// The final report is made once. A callback that throws on it (the window's post-processing runs
// inside the completed one) is logged, and no other final report follows; nothing escapes.
struct FinalReportThrowsCase {
    const char* name;
    std::vector<Script> scripts;
    bool cancel_while_connecting;
    std::string throw_on;
    std::optional<std::string> result;
    std::vector<std::string> expected;
};
void PrintTo(const FinalReportThrowsCase& c, std::ostream* os) {
    *os << c.name;
}

class FinalReportThrowsTest : public DownloadManagerTest,
                              public ::testing::WithParamInterface<FinalReportThrowsCase> {};

// Whatever the final report is, a throw from it must not leave start_download. The result still
// follows the outcome: the completed case returns kDest and the others return nothing.
TEST_P(FinalReportThrowsTest, IsLoggedAndNotFollowedByAnother) {
    const auto& c = GetParam();
    auto& job = make_job(c.scripts);
    on_report = [&](const Report& r) {
        if (c.cancel_while_connecting && r.flags.connecting) {
            job.cancel_download();
        }
        // In the Cancelled case the cancel happens first, so the throw comes on the cancel's own
        // final report.
        if (report_line(r.progress, r.status, r.flags) == c.throw_on) {
            throw std::runtime_error("window is gone");
        }
    };

    std::optional<std::string> result = "not returned";
    EXPECT_NO_THROW(result = job.start_download());

    EXPECT_EQ(result, c.result);
    EXPECT_THAT(journal_.lines(), ElementsAreArray(c.expected));
}

const std::string kFinalReportLog = "log error Error in the download's final report: window is gone";

// In the Failed case the final-report error is logged before the "Download error" line, and no
// further report follows the failed one.
INSTANTIATE_TEST_SUITE_P(
    DownloadManager, FinalReportThrowsTest,
    ::testing::Values(FinalReportThrowsCase{"Completed",
                                            {Script{}},
                                            false,
                                            kCompleted,
                                            kDest,
                                            {"new 1", kConnecting, "start 1", wait_line(kPoll), kLine50, kCompleted,
                                             kFinalReportLog}},
                      FinalReportThrowsCase{"Failed",
                                            {kRefused, kRefused, kRefused},
                                            false,
                                            failed("Unable to connect: Connection refused"),
                                            std::nullopt,
                                            {"new 1", kConnecting, "start 1", retry(1), wait_line(kRetry), "new 2",
                                             "start 2", retry(2), wait_line(kRetry), "new 3", "start 3",
                                             failed("Unable to connect: Connection refused"), kFinalReportLog,
                                             "log error Download error: Unable to connect: Connection refused"}},
                      FinalReportThrowsCase{"Cancelled",
                                            {Script{}},
                                            true,
                                            kCancelled,
                                            std::nullopt,
                                            {"new 1", kConnecting, "stop 1 ignored", kCancelled, kFinalReportLog}}),
    [](const auto& info) { return std::string(info.param.name); });

// A transfer that is over as soon as it starts. Held, the job cannot tell whether it succeeded
// until the transfer is stopped, and stop() ends it successfully: the job waits between its last
// look at the cancel and its end, and the cancel meets the end at that instant.
class EndingDownloader final : public FileDownloader {
public:
    EndingDownloader(bool held, Journal& journal) : held_(held), journal_(journal) {}

    // Starting is not journaled; only "deciding" and "stop" mark this fake's steps.
    void start() override {
        std::lock_guard lock(mutex_);
        status_ = "downloading";
    }
    std::string status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    // Reports finished from the start, so the job moves straight to asking whether the transfer
    // succeeded.
    bool is_finished() const override { return true; }
    // Journals "deciding", then, when held, blocks until stop() sets "finished". Unheld, it
    // returns at once. Either way it answers true.
    bool is_successful() override {
        std::unique_lock lock(mutex_);
        journal_.add("deciding");
        changed_.wait(lock, [this] { return !held_ || status_ == "finished"; });
        status_ = "finished";
        return true;
    }
    std::vector<std::string> errors() const override { return {}; }
    double progress() const override { return 1; }
    std::string speed_text() const override { return {}; }
    std::string downloaded_text() const override { return {}; }
    std::string total_text() const override { return {}; }
    std::string remaining_text() const override { return {}; }
    void pause() override {}
    void resume() override {}
    // The status is changed under the lock and waiters are woken after it is released, so a held
    // is_successful wakes and returns.
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            journal_.add("stop");
            status_ = "finished";
        }
        changed_.notify_all();
    }
    std::string destination() const override { return kDest; }

private:
    const bool held_;
    Journal& journal_;
    mutable std::mutex mutex_; // guards status_
    std::condition_variable changed_;
    std::string status_ = "ready";
};

// A cancel and the job's end are one decision: exactly one of them wins, and what the cancel
// answers, the job's flag and its one final report agree.
struct CancelMeetsEndCase {
    const char* name;
    bool held; // the cancel comes while the job is deciding; else once the end is reported
    bool cancel_wins;
};
void PrintTo(const CancelMeetsEndCase& c, std::ostream* os) {
    *os << c.name;
}

class CancelMeetsEndTest : public DownloadManagerTest, public ::testing::WithParamInterface<CancelMeetsEndCase> {};

// The job is built directly, without make_job. Its callback journals every report and collects the
// completed and failed ones into finals, and on_final runs from inside the final report.
TEST_P(CancelMeetsEndTest, ExactlyOneWins) {
    const auto& c = GetParam();
    std::vector<Report> finals;
    std::function<void()> on_final;
    DownloadManager job(
        kUrl, kDest,
        [&](double progress, const std::string& status, ProgressFlags flags) {
            journal_.add(report_line(progress, status, flags));
            if (flags.completed || flags.failed) {
                finals.push_back({progress, status, flags});
                if (on_final) {
                    on_final();
                }
            }
        },
        [&c, this](const std::string&, const std::string&, int, std::stop_token) {
            return std::make_unique<EndingDownloader>(c.held, journal_);
        },
        fast_timing());
    // The cancel comes from the window's thread.
    std::optional<bool> cancel_won;
    // The cancel runs on a separate thread that is joined at once, so cancel_download is called
    // from a thread other than the job's even when on_final fires. If cancel_download waited for
    // start_download to return, the unheld case would never finish.
    auto cancel = [&job, &cancel_won] { std::thread([&] { cancel_won = job.cancel_download(); }).join(); };
    if (!c.held) {
        on_final = cancel;
    }
    std::optional<std::string> result = "not returned";
    std::thread download([&] { result = job.start_download(); });
    // Held: the cancel comes once the job is blocked in is_successful, so its stop() is what
    // releases the decision.
    if (c.held) {
        ASSERT_TRUE(journal_.wait_for_count("deciding", 1));
        cancel();
    }
    download.join();

    // In both cases exactly one final report is made, and it, the cancel's answer, is_cancelled
    // and the result must all name the same winner.
    ASSERT_EQ(finals.size(), 1u);
    const DownloadOutcome expected = c.cancel_wins ? DownloadOutcome::cancelled : DownloadOutcome::completed;
    EXPECT_EQ(finals[0].flags.outcome, std::optional(expected)) << finals[0].status;
    EXPECT_EQ(cancel_won, std::optional(c.cancel_wins)) << "what the cancel answers";
    EXPECT_EQ(job.is_cancelled, c.cancel_wins) << "the flag says the cancel won, the report says otherwise";
    EXPECT_EQ(result, c.cancel_wins ? std::nullopt : std::optional<std::string>(kDest));
    // A cancel that lost stops nothing.
    EXPECT_EQ(journal_.count_containing("stop"), c.cancel_wins ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(DownloadManager, CancelMeetsEndTest,
                         ::testing::Values(CancelMeetsEndCase{"CancelWhileTheJobDecides", true, true},
                                           CancelMeetsEndCase{"CancelAfterTheEnd", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second start_download throws logic_error, and no second "start" reaches the downloader.
TEST_F(DownloadManagerTest, SecondStartIsRefused) {
    auto& job = make_job({Script{}});
    ASSERT_EQ(job.start_download(), std::optional<std::string>(kDest));

    EXPECT_THROW(job.start_download(), std::logic_error);
    EXPECT_EQ(journal_.count_containing("start "), 1u);
}

// A downloader whose queries fail.
class BrokenDownloader final : public FileDownloader {
public:
    void start() override {}
    // Every status read throws, so any job call that reads the status lets this error reach it or
    // must handle it.
    std::string status() const override { throw std::runtime_error("lost the parts"); }
    bool is_finished() const override { return true; }
    bool is_successful() override { return false; }
    std::vector<std::string> errors() const override { return {}; }
    double progress() const override { return 0; }
    std::string speed_text() const override { return {}; }
    std::string downloaded_text() const override { return {}; }
    std::string total_text() const override { return {}; }
    std::string remaining_text() const override { return {}; }
    void pause() override {}
    void resume() override {}
    void stop() override {}
    std::string destination() const override { return {}; }
};

// cancel_download on a job that never started logs the status error as "Error during download
// cancellation" and still sets is_cancelled. pause_download lets the same runtime_error through.
// The callback here writes nothing, so the journal holds only log records.
TEST_F(DownloadManagerTest, CancelLogsErrorsAndPauseLetsThemThrough) {
    DownloadManager job(
        kUrl, kDest, [](double, const std::string&, ProgressFlags) {},
        [](const std::string&, const std::string&, int, std::stop_token) {
            return std::make_unique<BrokenDownloader>();
        },
        fast_timing());

    job.cancel_download();

    EXPECT_TRUE(job.is_cancelled);
    EXPECT_THAT(journal_.lines(),
                ElementsAreArray(Lines{"log error Error during download cancellation: lost the parts"}));
    EXPECT_THROW(job.pause_download(), std::runtime_error);
}

// The real waits, recorded instead of slept: 2 s between attempts, 0.1 s per round,
// 0.5 s after a failed round and 0.5 s between resuming and stopping on cancel.
TEST_F(DownloadManagerTest, DefaultTimingMakesTheRealWaits) {
    // A default DownloadTiming carries the real durations; the hook only records each wait and
    // does not sleep, so the test runs quickly.
    DownloadTiming timing;
    timing.sleep = [this](std::chrono::milliseconds d) { journal_.add(wait_line(d)); };
    Script endless;
    endless.rounds = -1;
    auto& job = make_job({kRefused, endless}, timing);
    int line_no = 0;
    // The first status line throws, giving the failed-round wait. The second pauses and then
    // cancels from inside the callback, so the cancel's resume, 500 ms wait and stop follow in the
    // journal.
    on_report = [&](const Report& r) {
        if (!r.status.starts_with("Speed: ")) {
            return;
        }
        ++line_no;
        if (line_no == 1) {
            throw std::runtime_error("busy");
        }
        if (line_no == 2) {
            job.pause_download();
            job.cancel_download();
        }
    };

    EXPECT_EQ(job.start_download(), std::nullopt);

    EXPECT_THAT(
        journal_.lines(),
        ElementsAreArray(Lines{"new 1", kConnecting, "start 1", retry(1), "wait 2000ms", "new 2", "start 2",
                               "wait 100ms", kLine50, "log error Error updating download status: busy", "wait 500ms",
                               "wait 100ms", kLine50, "pause 2", "resume 2", "wait 500ms", "stop 2", kCancelled}));
}

// The window reads the status, pauses and cancels while the job swaps downloaders.
TEST_F(DownloadManagerTest, WindowCallsDuringRetriesAreSafe) {
    // Two refused starts and then an endless transfer, so the job replaces its downloader twice
    // while this thread keeps reading.
    Script endless;
    endless.rounds = -1;
    auto& job = make_job({kRefused, kRefused, endless});
    std::thread download([&] { job.start_download(); });

    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Until the first status line appears or 10 s pass, the test reads the current downloader's
    // status and total text on every turn of the loop.
    while (journal_.count_containing("progress 50") == 0 && std::chrono::steady_clock::now() < deadline) {
        seen.push_back(job.downloader_status());
        job.downloader()->total_text();
    }
    job.cancel_download();
    download.join();

    EXPECT_EQ(reports().back().status, "Download cancelled by user.");
    EXPECT_TRUE(journal_has_in_order({"new 3", "start 3", "stop 3"}));
    for (const auto& s : seen) {
        // While downloaders are swapped, the window may see only "ready", "finished" or
        // "downloading".
        EXPECT_TRUE(s == "ready" || s == "finished" || s == "downloading") << s;
    }
}

// The job over the real segmented downloader and a local server.
class DownloadManagerEndToEndTest : public ::testing::Test {
protected:
    // 700 × 1024 bytes; the status regex below expects the total shown as "700 kB".
    static constexpr std::size_t kSize = 700 * 1024;

    void SetUp() override {
        content_ = test::random_bytes(kSize);
        server_.serve_file("/recuperer_fichier/VXH_Patch.7z", content_);
    }

    // rate limits how fast the server sends. poll and cancel_resume are shortened, and the other
    // waits keep their default values.
    std::unique_ptr<DownloadManager> make_job(std::size_t rate) {
        test::FileBehaviour behaviour;
        behaviour.rate = rate;
        server_.set_file_behaviour(behaviour);
        server_.start();
        DownloadTiming timing;
        timing.poll = 20ms;
        timing.cancel_resume = 50ms;
        auto callback = [this](double progress, const std::string& status, ProgressFlags flags) {
            std::lock_guard lock(mutex_);
            reports_.push_back({progress, status, flags});
        };
        // No factory: the segmented downloader.
        return std::make_unique<DownloadManager>(server_.url("/recuperer_fichier/VXH_Patch.7z"), dest_, callback,
                                                 DownloaderFactory{}, timing);
    }
    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Polls the collected reports every 5 ms for up to 10 s until a "Speed: " line exists.
    bool wait_for_status_line() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto all = reports();
            if (std::any_of(all.begin(), all.end(), [](const Report& r) { return r.status.starts_with("Speed: "); })) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    test::TempDir dir_;
    // Declared after dir_ because its initializer uses dir_, and members are initialized in
    // declaration order.
    const std::string dest_ = dir_.str("VXH_Patch.7z");
    std::string content_;
    test::TestServer server_;
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// At 2 MiB/s the file arrives quickly. The first report is the connecting one and the last is
// completed at 100, and every report between them must match the status-line format with a
// progress from 0 to 100.
TEST_F(DownloadManagerEndToEndTest, FetchesTheFileAndReportsProgress) {
    auto job = make_job(2 * 1024 * 1024);

    EXPECT_EQ(job->start_download(), std::optional<std::string>(dest_));

    EXPECT_EQ(test::read_file(dest_), content_);
    EXPECT_EQ(job->downloader_status(), "finished");
    const auto all = reports();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front().status, "Connecting to server...");
    EXPECT_TRUE(all.front().flags.connecting);
    EXPECT_EQ(all.back().status, "Download completed successfully.");
    EXPECT_TRUE(all.back().flags.completed);
    EXPECT_EQ(all.back().progress, 100);
    const std::regex line(R"(Speed: .+/s \| Downloaded: .+ of 700 kB \(\d+\.\d\d%\) .+ left)");
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
        EXPECT_TRUE(std::regex_match(all[i].status, line)) << all[i].status;
        EXPECT_GE(all[i].progress, 0);
        EXPECT_LE(all[i].progress, 100);
    }
}

// A cancel while paused ends the run with the cancel's failed report, and start_download returns
// nothing.
TEST_F(DownloadManagerEndToEndTest, CancelWhilePausedStopsTheTransfer) {
    auto job = make_job(100 * 1024); // several seconds for the whole file
    std::optional<std::string> result = "not returned";
    std::thread download([&] { result = job->start_download(); });

    ASSERT_TRUE(wait_for_status_line());
    EXPECT_EQ(job->pause_download(), "paused");
    EXPECT_EQ(job->downloader_status(), "paused");
    job->cancel_download();
    download.join();

    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(reports().back().status, "Download cancelled by user.");
    EXPECT_TRUE(reports().back().flags.failed);
    // A stopped downloader keeps the status "downloading" and is not successful.
    EXPECT_EQ(job->downloader_status(), "downloading");
    EXPECT_FALSE(job->downloader()->is_successful());
}

// A cancel ends the job within about a second whatever it waits for, and the job's one final
// report is the cancel's. Every attempt here may wait 30 s for an answer, so without that the
// job would run on for a minute or more; the bound is far below it.
enum class Answer { file, refuse, hang };

struct PromptCancelCase {
    const char* name;
    Answer (*answer)(int request); // how the n-th request for the file is answered (the first is 1)
    std::chrono::milliseconds retry_wait;
    // The moment of the cancel has come (reports so far, requests for the file so far).
    bool (*cancel_when)(const std::vector<Report>& reports, int requests);
    bool pause_first;
};
void PrintTo(const PromptCancelCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case cancels at a different stage and requires the single final report, the cancel's,
// within kBound.
class PromptCancelTest : public ::testing::TestWithParam<PromptCancelCase> {
protected:
    // Small enough that the downloader uses one part.
    static constexpr std::size_t kSize = 100 * 1024; // one part
    static constexpr auto kBound = 5s;

    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    static bool is_final(const Report& r) { return r.flags.failed || r.flags.completed; }
    std::size_t final_reports() {
        const auto all = reports();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), is_final));
    }
    // Polls until `done` holds or the time is up.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    test::TempDir dir_;
    const std::string dest_ = dir_.str("VXH_Patch.7z");
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<Report> reports_;
    test::TestServer server_; // last: hanging answers are released before the rest goes
};

TEST_P(PromptCancelTest, EndsAtOnceWithTheCancelsReport) {
    const auto& c = GetParam();
    const std::string path = "/recuperer_fichier/VXH_Patch.7z";
    server_.serve_file(path, test::random_bytes(kSize));
    test::FileBehaviour slow;
    slow.rate = 16 * 1024; // several seconds for the file
    server_.set_file_behaviour(slow);
    // Each request for the file is counted and answered as the case decides. "file" falls through
    // to the normal file route, "refuse" answers 500, and "hang" blocks this server thread until
    // the server stops, so the job can leave such a request only through its cancellation.
    server_.server().set_pre_routing_handler([this, &c, path](const httplib::Request& req, httplib::Response& res) {
        if (req.path != path) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        switch (c.answer(++requests_)) {
        case Answer::file:
            return httplib::Server::HandlerResponse::Unhandled;
        case Answer::refuse:
            res.status = 500;
            res.set_content("busy", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        case Answer::hang:
            server_.wait_until_stopped();
            res.status = 503;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.start();
    DownloadTiming timing;
    timing.poll = 20ms;
    timing.retry_wait = c.retry_wait;
    timing.cancel_resume = 50ms;
    auto callback = [this](double progress, const std::string& status, ProgressFlags flags) {
        std::lock_guard lock(mutex_);
        reports_.push_back({progress, status, flags});
    };
    // The launcher's own downloader and time-out.
    DownloadManager job(server_.url(path), dest_, callback, DownloaderFactory{}, timing);
    std::optional<std::string> result = "not returned";
    std::thread download([&] { result = job.start_download(); });

    // Not fatal: the job's thread is joined on every road.
    EXPECT_TRUE(wait_until([&] { return c.cancel_when(reports(), requests_.load()); }, 10s));
    if (c.pause_first) {
        EXPECT_EQ(job.pause_download(), "paused");
    }
    // No final report may exist before the cancel, so the one that follows it must be the
    // cancel's.
    EXPECT_EQ(final_reports(), 0u);
    // Taken just before the cancel; without a pause first, the count must not grow after it.
    const int requests_at_cancel = requests_.load();
    job.cancel_download();
    const bool ended_in_time = wait_until([&] { return final_reports() > 0; }, kBound);
    download.join();

    EXPECT_TRUE(ended_in_time) << "no final report within " << kBound.count() << " s of the cancel";
    EXPECT_EQ(result, std::nullopt);
    const auto all = reports();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(final_reports(), 1u);
    EXPECT_EQ(all.back().status, "Download cancelled by user.");
    EXPECT_TRUE(all.back().flags.failed);
    EXPECT_EQ(all.back().flags.outcome, std::optional(DownloadOutcome::cancelled));
    // The cancel's report carries progress 0 at whatever stage it came.
    EXPECT_EQ(all.back().progress, 0);
    if (!c.pause_first) {
        EXPECT_EQ(requests_.load(), requests_at_cancel) << "an attempt was made after the cancel";
    }
}

// True when any collected report's text starts with prefix.
bool saw_report(const std::vector<Report>& reports, const std::string& prefix) {
    return std::any_of(reports.begin(), reports.end(), [&](const Report& r) { return r.status.starts_with(prefix); });
}

INSTANTIATE_TEST_SUITE_P(
    DownloadManager, PromptCancelTest,
    ::testing::Values(
        // The first contact is answered, then nothing more: the first start waits for its part.
        PromptCancelCase{"WhileTheFirstStartWaitsForAnAnswer",
                         [](int n) { return n == 1 ? Answer::file : Answer::hang; }, 20ms,
                         [](const std::vector<Report>& r, int requests) {
                             // A second request means the answered first contact was followed by
                             // the start's part request, which hangs.
                             return saw_report(r, "Connecting to server...") && requests >= 2;
                         },
                         false},
        // The first start is refused; the second attempt's first request (the size probe) hangs.
        PromptCancelCase{"WhileASecondAttemptsProbeWaits",
                         [](int n) { return n == 1   ? Answer::file
                                            : n == 2 ? Answer::refuse
                                                     : Answer::hang; }, 20ms,
                         [](const std::vector<Report>&, int requests) { return requests >= 3; }, false},
        PromptCancelCase{
            "DuringTheWaitBetweenAttempts", [](int n) { return n == 1 ? Answer::file : Answer::refuse; }, 20s,
            [](const std::vector<Report>& r, int) { return saw_report(r, "Connection timed out. Retrying (1/3)..."); },
            false},
        // A slow server: the transfer runs, or is paused.
        PromptCancelCase{"WhileTransferring", [](int) { return Answer::file; }, 20ms,
                         [](const std::vector<Report>& r, int) { return saw_report(r, "Speed: "); }, false},
        PromptCancelCase{"WhilePaused", [](int) { return Answer::file; }, 20ms,
                         [](const std::vector<Report>& r, int) { return saw_report(r, "Speed: "); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The owner (the window) may stop a job it cannot reach yet: one still being made, whose first
// request waits for a server that never answers. Once made, the owner's stop is a cancel.
struct OwnerStopCase {
    const char* name;
    bool after_creation;
};
void PrintTo(const OwnerStopCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnerStopTest : public ::testing::TestWithParam<OwnerStopCase> {};

// In the first case every answer is withheld, so the constructor's first request never returns.
// The owner's stop must make construction throw an HttpError containing "was stopped", with no
// report. In the second case the first request is answered, the constructor returns, and the stop
// must end start_download with the cancel's report.
TEST_P(OwnerStopTest, EndsTheJobAtOnce) {
    const std::string path = "/recuperer_fichier/VXH_Patch.7z";
    test::TestServer server;
    server.serve_file(path, test::random_bytes(1000));
    if (GetParam().after_creation) {
        test::FileBehaviour silent;
        silent.never_answer = true;
        server.change_file_at_request(2, test::random_bytes(1000), silent);
    } else {
        test::FileBehaviour silent;
        silent.never_answer = true;
        server.set_file_behaviour(silent);
    }
    server.start();
    test::TempDir dir;
    // Its token is passed to the job, so request_stop here plays the owner stopping a job it may
    // not yet hold.
    std::stop_source owner;
    std::mutex mutex;
    std::vector<Report> reports;
    std::optional<std::string> creation_error;
    std::atomic<bool> ended{false};
    std::thread running([&] {
        try {
            DownloadManager job(
                server.url(path), dir.str("VXH_Patch.7z"),
                [&](double progress, const std::string& status, ProgressFlags flags) {
                    std::lock_guard lock(mutex);
                    reports.push_back({progress, status, flags});
                },
                DownloaderFactory{}, DownloadTiming{}, owner.get_token());
            job.start_download();
        } catch (const HttpError& e) {
            creation_error = e.what();
        }
        // Set whether the job ran or its construction threw an HttpError.
        ended = true;
    });
    // Returns done() once more after the loop, so a condition met right at the deadline still
    // counts.
    const auto wait_until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return done();
    };
    // The request that never gets an answer: the first when the whole file is silent, the second
    // when silence starts at request 2.
    const std::size_t waiting_request = GetParam().after_creation ? 2 : 1;
    EXPECT_TRUE(wait_until([&] { return server.file_range_headers().size() >= waiting_request; }, 10s));
    owner.request_stop();
    const bool in_time = wait_until([&] { return ended.load(); }, 5s);
    running.join();

    EXPECT_TRUE(in_time) << "the job did not end within 5 s of the stop";
    if (GetParam().after_creation) {
        EXPECT_EQ(creation_error, std::nullopt);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().status, "Download cancelled by user.");
        EXPECT_EQ(reports.back().flags.outcome, std::optional(DownloadOutcome::cancelled));
    } else {
        ASSERT_TRUE(creation_error.has_value());
        EXPECT_THAT(*creation_error, ::testing::HasSubstr("was stopped"));
        EXPECT_TRUE(reports.empty());
    }
    // The count of file requests must equal the waiting one: no new request after the stop.
    EXPECT_EQ(server.file_range_headers().size(), waiting_request) << "a request was made after the stop";
}

INSTANTIATE_TEST_SUITE_P(DownloadManager, OwnerStopTest,
                         ::testing::Values(OwnerStopCase{"WhileBeingMade", false},
                                           OwnerStopCase{"WhileConnecting", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file large enough for five parts, so pauses cut five ranged connections at once.
class DownloadManagerFivePartsTest : public DownloadManagerEndToEndTest {
protected:
    // Replaces the base fixture's file with 5 × 300 × 1024 + 777 bytes; make_job then serves it
    // the same way.
    void SetUp() override {
        content_ = test::random_bytes(5 * 300 * 1024 + 777);
        server_.serve_file("/recuperer_fichier/VXH_Patch.7z", content_);
    }
};

TEST_F(DownloadManagerFivePartsTest, PauseAndResumeCyclesKeepTheFileExact) {
    // At this rate the transfer runs long enough for four pause cycles to fit.
    auto job = make_job(256 * 1024); // per connection: over a second for the whole file
    std::optional<std::string> result = "not returned";
    std::thread download([&] { result = job->start_download(); });
    ASSERT_TRUE(wait_for_status_line());
    const auto dl = job->downloader();
    // dynamic_cast to a reference throws std::bad_cast if the job did not build a
    // SegmentedDownloader.
    ASSERT_EQ(dynamic_cast<SegmentedDownloader&>(*dl).part_count(), 5);

    int cycles = 0;
    // The cycles pause at progress 0.05, 0.13, 0.21 and 0.29, waiting up to 10 s to reach each
    // one.
    for (double next = 0.05; cycles < 4; next += 0.08, ++cycles) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (dl->progress() < next && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(job->pause_download(), "paused");
        const double held = dl->progress();
        ASSERT_LT(held, 1.0) << "the transfer ended before cycle " << cycles;
        std::this_thread::sleep_for(60ms);
        // Compared exactly: while paused, no byte may raise the progress at all.
        EXPECT_EQ(dl->progress(), held) << "bytes arrived while paused";
        EXPECT_EQ(job->pause_download(), "resumed");
    }
    download.join();

    EXPECT_EQ(result, std::optional<std::string>(dest_));
    // The whole file must equal the server's byte for byte after four cut and resumed rounds on
    // five connections.
    EXPECT_TRUE(test::read_file(dest_) == content_) << "the file differs";
    EXPECT_EQ(dl->progress(), 1.0);
    EXPECT_EQ(reports().back().status, "Download completed successfully.");
}

// Servers that misbehave as a player meets them. Every road ends failed with the downloader's
// text, or completed with exactly the file the server holds.
struct MisbehavingServerCase {
    const char* name;
    test::FileBehaviour server;
    std::chrono::milliseconds timeout; // of every request; 30 s in the launcher
    // Once the job's downloader is created, before the transfer starts.
    std::function<void(test::TestServer&)> after_creation;
    // While start_download runs on its thread.
    std::function<void(DownloadManager&, test::TestServer&, const std::function<bool()>& wait_for_status_line)> during;
    std::string last_report; // "{url}" stands for the file's address
};

void PrintTo(const MisbehavingServerCase& c, std::ostream* os) {
    *os << c.name;
}

class MisbehavingServerTest : public ::testing::TestWithParam<MisbehavingServerCase> {
public:
    static constexpr std::size_t kSize = 700 * 1024; // two ranged parts

protected:
    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    test::TempDir dir_;
    const std::string dest_ = dir_.str("VXH_Patch.7z");
    const std::string content_ = test::random_bytes(kSize);
    std::mutex mutex_;
    std::vector<Report> reports_;
    test::TestServer server_; // last: its threads may still answer while the rest is destroyed
};

// Every case must end with exactly one final report whose text matches the case's, and a completed
// end must have written exactly the server's file.
TEST_P(MisbehavingServerTest, NeverCompletesWithAnotherFile) {
    const auto& c = GetParam();
    server_.serve_file("/recuperer_fichier/VXH_Patch.7z", content_);
    server_.set_file_behaviour(c.server);
    server_.start();
    const std::string url = server_.url("/recuperer_fichier/VXH_Patch.7z");
    // The factory builds the segmented downloader with the case's request timeout, a 20 ms retry
    // delay and the job's stop token.
    DownloaderFactory factory = [&c](const std::string& u, const std::string& d, int, std::stop_token stop) {
        SegmentedOptions quick;
        quick.retry_delay = 20ms;
        quick.stop = std::move(stop);
        return std::make_unique<SegmentedDownloader>(u, d, c.timeout, quick);
    };
    DownloadTiming timing;
    timing.poll = 20ms;
    auto callback = [this](double progress, const std::string& status, ProgressFlags flags) {
        std::lock_guard lock(mutex_);
        reports_.push_back({progress, status, flags});
    };
    DownloadManager job(url, dest_, callback, factory, timing);
    // Runs after the constructor has already made the downloader and before start_download begins.
    if (c.after_creation) {
        c.after_creation(server_);
    }
    std::thread download([&] { job.start_download(); });
    if (c.during) {
        c.during(job, server_, [this] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto all = reports();
                if (std::any_of(all.begin(), all.end(),
                                [](const Report& r) { return r.status.starts_with("Speed"); })) {
                    return true;
                }
                std::this_thread::sleep_for(5ms);
            }
            return false;
        });
    }
    download.join();

    const auto all = reports();
    ASSERT_FALSE(all.empty());
    const Report& last = all.back();
    // fmt::runtime is needed because the format text comes from the case at run time; {url} is
    // replaced by the file's address.
    EXPECT_EQ(last.status, fmt::format(fmt::runtime(c.last_report), fmt::arg("url", url)));
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(), [](const Report& r) { return r.flags.failed || r.flags.completed; }), 1);
    if (last.flags.completed) {
        EXPECT_TRUE(test::read_file(dest_) == content_) << "completed with a file that differs from the server's";
    }
}

// No ranges, no length and no chunking, so the size is unknown until the connection closes.
const auto kUnsized = [] {
    test::FileBehaviour b;
    b.ranges = false;
    b.content_length = false;
    b.chunked = false; // the connection's close ends the body
    return b;
}();

INSTANTIATE_TEST_SUITE_P(
    Roads, MisbehavingServerTest,
    ::testing::Values(
        MisbehavingServerCase{"RangesIgnoredAndCutEveryTime",
                              [] {
                                  test::FileBehaviour b;
                                  b.ranges = false;
                                  // Every answer ends after 100000 bytes of the 716800-byte file,
                                  // so the expected message has 716800 − 100000 = 616800 bytes
                                  // left.
                                  b.drop_every_after = 100000;
                                  return b;
                              }(),
                              5s, nullptr, nullptr,
                              "Download failed: transfer closed with 616800 bytes remaining to read"},
        MisbehavingServerCase{"LongerLengthAnnouncedThanSent",
                              [] {
                                  test::FileBehaviour b;
                                  b.ranges = false;
                                  // The announced Content-Length exceeds the bytes sent by 1000,
                                  // which is the remainder the expected message names.
                                  b.overstated_length = 1000;
                                  return b;
                              }(),
                              5s, nullptr, nullptr,
                              "Download failed: transfer closed with 1000 bytes remaining to read"},
        MisbehavingServerCase{"StallsMidStreamEveryTime",
                              [] {
                                  test::FileBehaviour b;
                                  b.ranges = false;
                                  // The stream stops sending after 100000 bytes, and the 300 ms
                                  // request timeout turns the stall into the expected timed-out
                                  // message.
                                  b.stall_after = 100000;
                                  return b;
                              }(),
                              300ms, nullptr, nullptr,
                              "Download failed: Operation timed out: no data received for 300 milliseconds from {url}"},
        MisbehavingServerCase{"FileChangesBetweenPartRequests",
                              [] {
                                  test::FileBehaviour b;
                                  // The tag changes to "v2" along with the content from request 4
                                  // on, which the downloader must report as a changed file instead
                                  // of joining parts of two files.
                                  b.etag = "\"v1\"";
                                  return b;
                              }(),
                              5s,
                              [](test::TestServer& server) {
                                  // Both parts' first answers come from the old file; one is cut
                                  // and asks again once the file has changed.
                                  test::FileBehaviour b = server.file_behaviour();
                                  b.drop_after = 100000;
                                  server.set_file_behaviour(b);
                                  test::FileBehaviour changed;
                                  changed.etag = "\"v2\"";
                                  server.change_file_at_request(4, test::random_bytes(MisbehavingServerTest::kSize, 2),
                                                                changed);
                              },
                              nullptr, "Download failed: The file changed on the server during the download"},
        MisbehavingServerCase{
            "UnsizedStreamCutDuringAPause",
            [] {
                // During a pause the running answers are cut and the rate limit dropped. After the
                // resume the download is expected to complete, and the test body checks that the
                // file matches.
                test::FileBehaviour b = kUnsized;
                b.rate = 128 * 1024;
                return b;
            }(),
            5s, nullptr,
            [](DownloadManager& job, test::TestServer& server, const std::function<bool()>& wait_for_status_line) {
                ASSERT_TRUE(wait_for_status_line());
                ASSERT_EQ(job.pause_download(), "paused");
                server.cut_file_answers();
                server.set_file_behaviour(kUnsized);
                ASSERT_EQ(job.pause_download(), "resumed");
            },
            "Download completed successfully."}),
    [](const ::testing::TestParamInfo<MisbehavingServerCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vxh
