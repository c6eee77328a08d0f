#pragma once
// The segmented downloader's engine: the state the callers, the worker and the speed
// sampler share, and the worker that drives every part through libcurl's multi interface.
//
// Commands cross by a counter handshake: a caller changes `state` (paused, downloading,
// stopping), counts a request and wakes the worker; the worker carries the state out at
// the top of its next round, records the requests it has seen as applied, and the caller
// waits for that. So pause() returns once no more bytes are being written.

#include "platform/download_part.h"
#include "platform/file_writer.h"
#include "platform/threads.h"
#include "platform/transfer_rate.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vxh::download {

enum class WorkerState {
    ready,       // created, not started
    connecting,  // started; no answer accepted yet (start() waits)
    downloading, // the transfer runs
    paused,      // a caller paused it
    stopping,    // a caller stopped it; the worker winds down
    closing,     // the downloader is being destroyed
    combining,   // every part is in: the file is checked and closed
    completed,   // ended with the whole file
    failed,      // ended with an error (see errors)
    stopped,     // ended by a caller's stop
};

// The status a caller sees; a stopped transfer still reads as downloading.
DownloadStatus public_status(WorkerState state);
bool has_ended(WorkerState state);

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class Worker {
public:
    Worker(std::string url, std::string dest, std::chrono::milliseconds timeout, SegmentedOptions options);
    // Stops and joins the threads in whatever state they are.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Takes what the first request found and plans the parts (before start).
    void prepare(const ProbeResult& found);
    // Creates the file, starts the worker and the sampler and waits until an answer is
    // accepted; throws what failed first.
    void start();
    // Posts a command (already written into `state`) and waits until the worker carried it out.
    void hand_to_worker(std::unique_lock<std::mutex>& lock);

    // --- fixed once prepared --------------------------------------------------------------
    const std::string dest;
    Transfer transfer;
    bool ranges = false; // the server serves ranges
    std::unique_ptr<curl_slist, SlistDeleter> if_range;
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<int> part_count{1};

    // --- shared between the worker, the sampler and the callers ---------------------------
    mutable std::mutex mutex;           // guards everything down to `measuring`, and `transfer.multi` while set
    std::condition_variable state_cv;   // start settled, a request applied, the worker ended
    std::condition_variable sampler_cv; // the sampler's ticks and its end
    WorkerState state = WorkerState::ready;
    std::optional<http::HttpError> start_error; // a failure before any answer was accepted
    std::uint64_t requested = 0;                // pause/resume/stop requests made
    std::uint64_t applied = 0;                  // of those, taken up by the worker
    std::vector<std::string> errors;
    TransferRate rate;
    bool measuring = true; // false once the sampler failed: speed and remaining time are unknown

    std::size_t planned_parts() const { return parts_.size(); }

private:
    void plan_parts();
    std::unique_ptr<Part> plain_stream();
    void on_accepted();
    void work();
    void run();
    void give_up(const std::exception_ptr& error);
    void measure();
    void run_sampler();
    void end_run(bool stopped_by_caller);
    void combine();
    void launch(Part& part);
    void drop_all();
    void attempt_over(Part& part, const std::optional<Failure>& failure);
    void collect_finished_attempts();
    void check_stalls();
    void apply_hold(bool hold);
    void launch_due_retries();
    void switch_to_single_stream();
    std::chrono::milliseconds next_wait() const;
    bool started() const;
    void fail_download(const Failure& failure);

    OwnedThread worker_;
    OwnedThread sampler_;

    // --- the worker's own ------------------------------------------------------------------
    FileWriter file_;
    std::vector<std::unique_ptr<Part>> parts_;
    bool holding_ = false;         // the pause the worker has carried out
    std::optional<Failure> fatal_; // the download fails with this
};

} // namespace vxh::download
