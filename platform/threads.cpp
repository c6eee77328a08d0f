/*
 * Every thread the module starts runs its body through run_guarded, which catches whatever escapes
 * and passes it to the handler stored under handler_mutex, or logs one critical line when none is
 * set. The three kinds differ only in who waits. Ordinary threads sit in a vector that
 * join_threads drains in batches. Daemon threads are detached and only counted in an atomic.
 * Joinable threads are wrapped in an OwnedThread, which joins when it is destroyed or assigned
 * over.
 */
#include "platform/threads.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vxh {

namespace {

std::mutex handler_mutex; // guards the handler inside failure_handler()

// Function-local, so that a handler set while other units are still being initialised finds it.
ThreadFailureHandler& failure_handler() {
    static ThreadFailureHandler handler;
    return handler;
}

void log_failure(const std::exception_ptr& error, const std::string& thread_name) {
    // An empty thread name is logged as "unnamed" so the line never reads "in the  thread".
    spdlog::critical("Unhandled exception in the {} thread: {}", thread_name.empty() ? "unnamed" : thread_name,
                     failure_text(error));
}

std::mutex threads_mutex; // guards ordinary_threads
std::vector<std::thread> ordinary_threads;
// Counts started daemon threads whose body has not finished; the count goes up before the
// std::thread exists, so daemon_threads_running never misses a thread that has not reached its
// first instruction yet.
std::atomic<int> running_daemon_threads{0};

} // namespace

std::string failure_text(const std::exception_ptr& error, std::string otherwise) {
    try {
        // Rethrowing is the only way to reach the stored exception's type; anything not derived
        // from std::exception yields `otherwise`.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return otherwise;
    }
}

void set_thread_failure_handler(ThreadFailureHandler handler) {
    std::lock_guard lock(handler_mutex);
    failure_handler() = std::move(handler);
}

void run_guarded(const std::function<void()>& body, const std::string& thread_name) {
    try {
        body();
    } catch (...) {
        // The handler is copied under the lock and called after it is released, so a handler that
        // runs long or calls set_thread_failure_handler itself does not block or deadlock on
        // handler_mutex.
        ThreadFailureHandler handler;
        {
            std::lock_guard lock(handler_mutex);
            handler = failure_handler();
        }
        if (handler) {
            handler(std::current_exception(), thread_name);
        } else {
            log_failure(std::current_exception(), thread_name);
        }
    }
}

void start_thread(std::function<void()> body, std::string thread_name) {
    std::lock_guard lock(threads_mutex);
    // The thread is built in place inside the vector while threads_mutex is held, so join_threads
    // either sees it in its batch or takes it on a later round.
    ordinary_threads.emplace_back([body = std::move(body), name = std::move(thread_name)] { run_guarded(body, name); });
}

void start_daemon_thread(std::function<void()> body, std::string thread_name) {
    ++running_daemon_threads;
    std::thread([body = std::move(body), name = std::move(thread_name)]() mutable {
        run_guarded(body, name);
        // What the body holds (a download job and its downloader) goes before the thread counts as
        // ended: once none runs, the process ends through its ordinary exit clean-up.
        body = nullptr;
        --running_daemon_threads;
    }).detach();
}

OwnedThread start_joinable_thread(std::function<void()> body, std::string thread_name) {
    return OwnedThread(
        std::thread([body = std::move(body), name = std::move(thread_name)] { run_guarded(body, name); }));
}

OwnedThread::~OwnedThread() {
    join();
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        // A joinable std::thread that is assigned over calls std::terminate, so the old thread is
        // waited for (or detached, when this is that thread) before the move.
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void OwnedThread::join() {
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach(); // a thread cannot wait for itself
    } else {
        thread_.join();
    }
}

void join_threads() {
    // Joined threads may start further ordinary threads, which land in the vector emptied by the
    // swap; the loop repeats until a swap brings back nothing. Joining outside the lock lets those
    // threads call start_thread without deadlocking.
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard lock(threads_mutex);
            batch.swap(ordinary_threads);
        }
        if (batch.empty()) {
            return;
        }
        for (auto& thread : batch) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach(); // a thread cannot wait for itself
            } else {
                thread.join();
            }
        }
    }
}

int daemon_threads_running() {
    return running_daemon_threads.load();
}

} // namespace vxh
