#include "platform/download_worker.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace vxh::download {

namespace {

constexpr std::chrono::milliseconds kLoopWait{100};

} // namespace

DownloadStatus public_status(WorkerState state) {
    switch (state) {
    case WorkerState::ready:
    case WorkerState::connecting:
        return DownloadStatus::ready;
    case WorkerState::downloading:
    case WorkerState::stopping:
    case WorkerState::closing:
    case WorkerState::stopped:
        return DownloadStatus::downloading;
    case WorkerState::paused:
        return DownloadStatus::paused;
    case WorkerState::combining:
        return DownloadStatus::combining;
    case WorkerState::completed:
    case WorkerState::failed:
        return DownloadStatus::finished;
    }
    return DownloadStatus::finished;
}

bool has_ended(WorkerState state) {
    return state == WorkerState::completed || state == WorkerState::failed || state == WorkerState::stopped;
}

Worker::Worker(std::string url, std::string destination, std::chrono::milliseconds timeout, SegmentedOptions options)
    : dest(std::move(destination)) {
    transfer.url = std::move(url);
    transfer.timeout = std::max(timeout, std::chrono::milliseconds(1));
    transfer.options = std::move(options);
    transfer.file = &file_;
    transfer.downloaded = &downloaded;
    transfer.accepted = [this] { on_accepted(); };
}

Worker::~Worker() {
    {
        std::lock_guard lock(mutex);
        if (!has_ended(state)) {
            state = WorkerState::closing;
        }
        if (transfer.multi != nullptr) {
            curl_multi_wakeup(transfer.multi);
        }
    }
    state_cv.notify_all();
    sampler_cv.notify_all();
    worker_.join();
    sampler_.join();
    if (transfer.multi != nullptr) {
        curl_multi_cleanup(transfer.multi);
    }
}

void Worker::prepare(const ProbeResult& found) {
    transfer.total = found.total;
    transfer.validator = found.validator;
    ranges = found.ranges;
    if (const std::string value = found.validator.if_range(); found.ranges && !value.empty()) {
        if_range.reset(curl_slist_append(nullptr, ("If-Range: " + value).c_str()));
    }
    transfer.if_range = if_range.get();
    plan_parts();
    spdlog::debug("Download of {}: {} bytes, ranges {}, {} part(s)", transfer.url, transfer.total,
                  ranges ? "served" : "not served", parts_.size());
}

void Worker::plan_parts() {
    const std::uint64_t total = transfer.total;
    const SegmentedOptions& options = transfer.options;
    parts_.clear();
    if (ranges && total > 0) {
        const auto wanted = std::max<std::uint64_t>(1, total / std::max<std::uint64_t>(1, options.min_part_size));
        const auto n = std::clamp<std::uint64_t>(wanted, 1, static_cast<std::uint64_t>(std::max(1, options.max_parts)));
        const std::uint64_t size = total / n;
        for (std::uint64_t i = 0; i < n; ++i) {
            auto p = std::make_unique<Part>();
            p->transfer = &transfer;
            p->index = static_cast<int>(i);
            p->begin = i * size;
            p->end = i + 1 == n ? total - 1 : (i + 1) * size - 1;
            p->ranged = true;
            parts_.push_back(std::move(p));
        }
    } else {
        parts_.push_back(plain_stream());
    }
    part_count = static_cast<int>(parts_.size());
}

std::unique_ptr<Part> Worker::plain_stream() {
    auto p = std::make_unique<Part>();
    p->transfer = &transfer;
    p->ranged = false;
    if (transfer.total > 0) {
        p->end = transfer.total - 1;
    }
    return p;
}

void Worker::start() {
    {
        std::lock_guard lock(mutex);
        if (state != WorkerState::ready || worker_.joinable()) {
            throw std::logic_error("The download was already started.");
        }
    }
    auto fail_now = [this](const std::string& why) {
        (void)file_.close(); // the object may live on after a failed start
        std::lock_guard lock(mutex);
        errors.push_back(why);
        state = WorkerState::failed;
        throw std::runtime_error(why);
    };
    // The parent folder must exist: it is the caller's to make.
    if (auto problem = file_.open(dest)) {
        fail_now(*problem);
    }
    if (transfer.total > 0) {
        if (auto problem = file_.preallocate(transfer.total)) {
            fail_now(*problem);
        }
    }
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        fail_now("libcurl could not create a transfer set");
    }
    // Each part gets a connection of its own: multiplexing the parts over one HTTP/2
    // connection would give up the per-connection throughput that splitting is for.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    {
        std::lock_guard lock(mutex);
        transfer.multi = multi;
        state = WorkerState::connecting;
    }
    worker_ = start_joinable_thread([this] { work(); }, "download worker");
    sampler_ = start_joinable_thread([this] { measure(); }, "download sampler");

    std::unique_lock lock(mutex);
    state_cv.wait(lock, [this] { return state != WorkerState::connecting; });
    if (start_error) {
        throw *start_error;
    }
}

void Worker::hand_to_worker(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t mine = ++requested;
    if (transfer.multi != nullptr) {
        curl_multi_wakeup(transfer.multi);
    }
    state_cv.wait(lock, [&] { return applied >= mine || has_ended(state); });
}

// The first accepted answer means the transfer runs: start() may return.
void Worker::on_accepted() {
    std::lock_guard lock(mutex);
    if (state == WorkerState::connecting) {
        state = WorkerState::downloading;
        state_cv.notify_all();
    }
}

bool Worker::started() const {
    std::lock_guard lock(mutex);
    return state != WorkerState::connecting && !start_error;
}

void Worker::fail_download(const Failure& failure) {
    if (!fatal_) {
        fatal_ = failure;
    }
}

void Worker::launch(Part& part) {
    if (auto problem = part.launch()) {
        fail_download({*problem, http::ErrorKind::connection, std::nullopt});
    }
}

void Worker::drop_all() {
    for (auto& p : parts_) {
        p->drop_attempt();
    }
}

// An attempt that ended or stalled: the part is complete, is tried again, or fails the download.
void Worker::attempt_over(Part& part, const std::optional<Failure>& failure) {
    const bool first = part.first_attempt;
    part.first_attempt = false;
    if (failure && part.fails_download(*failure, first, started())) {
        fail_download(*failure);
    }
}

void Worker::collect_finished_attempts() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(transfer.multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        Part* part = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &part);
        const CURLcode rc = msg->data.result;
        part->drop_attempt();
        attempt_over(*part, part->result_of(rc));
    }
}

void Worker::check_stalls() {
    const auto now = Clock::now();
    for (auto& p : parts_) {
        if (p->easy == nullptr || p->held) {
            continue;
        }
        if (p->watch.expired(now)) {
            p->drop_attempt();
            attempt_over(*p, Failure{stall_error_text(transfer.timeout, transfer.url), http::ErrorKind::timeout, {}});
        } else if (p->answer_overdue(now)) {
            p->drop_attempt();
            attempt_over(*p, Failure{answer_timeout_text(whole_answer_limit(transfer.timeout), transfer.url),
                                     http::ErrorKind::timeout,
                                     {}});
        }
    }
}

// Carries out a pause or a resume asked for by a caller.
void Worker::apply_hold(bool hold) {
    if (hold == holding_) {
        return;
    }
    holding_ = hold;
    for (auto& p : parts_) {
        if (hold) {
            if (p->easy == nullptr) {
                continue;
            }
            if (p->ranged || p->ends_only_by_close()) {
                // Resumed later with a range from where it stopped, or from byte 0.
                p->drop_attempt();
            } else {
                curl_easy_pause(p->easy, CURLPAUSE_ALL);
                p->held = true;
            }
        } else if (p->held) {
            p->held = false;
            p->watch.touch();
            p->restart_answer_bound();
            curl_easy_pause(p->easy, CURLPAUSE_CONT);
        } else if (!p->complete && p->easy == nullptr && !p->retry_at) {
            p->first_attempt = false;
            launch(*p);
        }
    }
}

void Worker::launch_due_retries() {
    const auto now = Clock::now();
    for (auto& p : parts_) {
        if (p->retry_at && *p->retry_at <= now && p->easy == nullptr) {
            launch(*p);
        }
    }
}

void Worker::switch_to_single_stream() {
    if (transfer.adopt_as_stream != nullptr) {
        Part* keep = transfer.adopt_as_stream;
        for (auto& p : parts_) {
            if (p.get() != keep) {
                p->drop_attempt();
            }
        }
        std::erase_if(parts_, [keep](const auto& p) { return p.get() != keep; });
        keep->index = 0;
    } else {
        drop_all();
        parts_.clear();
        parts_.push_back(plain_stream()); // its first attempt still decides a pending start
        launch(*parts_.front());
    }
    downloaded = parts_.front()->done;
    part_count = 1;
    transfer.adopt_as_stream = nullptr;
    transfer.need_single_stream = false;
    spdlog::info("The server ignores ranges; downloading {} as one stream", transfer.url);
}

std::chrono::milliseconds Worker::next_wait() const {
    auto wait = kLoopWait;
    if (holding_) {
        return wait; // no retry is launched while paused: a due one must not make the loop spin
    }
    const auto now = Clock::now();
    for (const auto& p : parts_) {
        if (p->retry_at) {
            const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(*p->retry_at - now);
            wait = std::clamp(due, std::chrono::milliseconds(0), wait);
        }
    }
    return wait;
}

// The worker's body. What escapes it is a fault of ours, not of the transfer: the download ends
// failed with its text, so that nobody waits for an end that would never come, and the fault
// goes on to the thread-failure handler.
void Worker::work() {
    try {
        run();
    } catch (...) {
        give_up(std::current_exception());
        throw;
    }
}

void Worker::give_up(const std::exception_ptr& error) {
    drop_all();
    (void)file_.close(); // the download is given up: what the close says no longer matters
    const std::string why = failure_text(error, "unknown error");
    std::lock_guard lock(mutex);
    state = WorkerState::failed; // a start still waiting returns and finds the download ended
    applied = requested;
    errors.push_back(std::move(why));
    state_cv.notify_all();
    sampler_cv.notify_all();
}

// The worker: drives every part through libcurl's multi interface until the file is
// complete, the download fails, or a caller stops it.
void Worker::run() {
    bool stopped_by_caller = false;
    for (auto& p : parts_) {
        launch(*p);
    }
    while (!fatal_) {
        if (transfer.options.on_worker_round) {
            transfer.options.on_worker_round(downloaded.load());
        }
        bool hold = false;
        bool quit = false;
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex);
            hold = state == WorkerState::paused;
            // The owner's stop request also ends a start still connecting, which stop() leaves alone.
            quit = state == WorkerState::stopping || state == WorkerState::closing ||
                   transfer.options.stop.stop_requested();
            seen = requested;
        }
        if (quit) {
            stopped_by_caller = true;
            drop_all();
            break;
        }
        apply_hold(hold);
        {
            std::lock_guard lock(mutex);
            applied = seen;
        }
        state_cv.notify_all();
        if (!hold) {
            launch_due_retries();
        }

        int running = 0;
        const CURLMcode mc = curl_multi_perform(transfer.multi, &running);
        if (mc != CURLM_OK) {
            fail_download({std::string("libcurl: ") + curl_multi_strerror(mc), http::ErrorKind::connection, {}});
            break;
        }
        collect_finished_attempts();
        if (transfer.adopt_as_stream != nullptr || transfer.need_single_stream) {
            switch_to_single_stream();
        }
        check_stalls();
        if (fatal_) {
            break;
        }
        if (std::all_of(parts_.begin(), parts_.end(), [](const auto& p) { return p->complete; })) {
            break;
        }
        curl_multi_poll(transfer.multi, nullptr, 0, static_cast<int>(next_wait().count()), nullptr);
    }
    drop_all();
    end_run(stopped_by_caller);
}

void Worker::end_run(bool stopped_by_caller) {
    if (!stopped_by_caller && !fatal_) {
        combine();
    } else {
        (void)file_.close(); // the download is given up: what the close says no longer matters
    }

    std::lock_guard lock(mutex);
    if (fatal_) {
        errors.push_back(fatal_->why);
        if (state == WorkerState::connecting) {
            start_error.emplace(fatal_->kind, fatal_->why, fatal_->status);
        }
        state = WorkerState::failed;
    } else if (stopped_by_caller) {
        state = WorkerState::stopped;
    }
    applied = requested;
    state_cv.notify_all();
    sampler_cv.notify_all();
}

// The short final step: everything reached the disk and the file has the expected size.
void Worker::combine() {
    {
        std::lock_guard lock(mutex);
        state = WorkerState::combining;
    }
    FileWriter::Problem problem;
    std::uint64_t expected = transfer.total;
    if (expected == 0) {
        // Length unknown: the one stream's bytes are the file, whatever an earlier try left.
        expected = parts_.front()->done;
        problem = file_.resize(expected);
    }
    if (!problem) {
        problem = file_.sync();
    }
    std::uint64_t size = 0;
    if (!problem) {
        problem = file_.size(size);
    }
    if (!problem && size != expected) {
        problem = fmt::format("The downloaded file has {} bytes instead of {}", size, expected);
    }
    if (auto closed = file_.close(); closed && !problem) {
        problem = closed;
    }
    std::lock_guard lock(mutex);
    if (problem) {
        errors.push_back(*problem);
    }
    state = problem ? WorkerState::failed : WorkerState::completed;
}

// The sampler's body. A failed sample ends the measuring, not the download: the transfer does
// not depend on it, and losing a long download over its speed figure would cost the player far
// more than a speed and a remaining time that read 0 from then on. The fault goes on to the
// thread-failure handler, once.
void Worker::measure() {
    try {
        run_sampler();
    } catch (...) {
        std::lock_guard lock(mutex);
        measuring = false;
        throw;
    }
}

void Worker::run_sampler() {
    auto next = Clock::now() + TransferRate::kInterval;
    std::unique_lock lock(mutex);
    while (!sampler_cv.wait_until(lock, next, [this] { return has_ended(state) || state == WorkerState::closing; })) {
        const auto now_bytes = downloaded.load();
        if (transfer.options.on_sample) {
            transfer.options.on_sample(now_bytes);
        }
        if (state == WorkerState::paused) {
            rate.skip(now_bytes);
        } else {
            rate.sample(now_bytes, transfer.total);
        }
        next += TransferRate::kInterval;
        if (next < Clock::now()) {
            next = Clock::now() + TransferRate::kInterval;
        }
    }
}

} // namespace vxh::download
