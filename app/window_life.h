#pragma once
// Keeps a window object alive while threads other than the UI thread use it.
//
// Worker and download threads call the window's methods directly (questions, file steps, data
// file). A thread first takes a lease; while any lease is out the window object is not
// destroyed. Once the window starts going away no new lease is given, and its destructor runs
// the event loop until the last lease is returned, so that a worker waiting for a question on
// the UI thread is answered (with "no answer") instead of deadlocking.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vxh::app {

template <class W> class WindowLife : public std::enable_shared_from_this<WindowLife<W>> {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : life_(std::move(other.life_)), window_(other.window_) {
            other.window_ = nullptr;
        }
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                release();
                life_ = std::move(other.life_);
                window_ = other.window_;
                other.window_ = nullptr;
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { release(); }

        explicit operator bool() const { return window_ != nullptr; }
        W* operator->() const { return window_; }
        W& operator*() const { return *window_; }
        W* get() const { return window_; }

    private:
        friend class WindowLife;
        Lease(std::shared_ptr<WindowLife> life, W* window) : life_(std::move(life)), window_(window) {}
        void release() {
            if (window_) {
                life_->give_back();
                window_ = nullptr;
            }
            life_.reset();
        }
        std::shared_ptr<WindowLife> life_;
        W* window_ = nullptr;
    };

    explicit WindowLife(W* window) : window_(window) {}

    // An empty lease once the window is going away. Any thread.
    Lease acquire() {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return {};
        }
        ++leases_;
        return Lease(this->shared_from_this(), window_);
    }

    // UI thread: the window is closed; no new lease is given from here on, and long work
    // under way is asked to stop.
    void begin_closing() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        stop_.request_stop();
    }

    // Asked to stop once the window starts closing: long work done for the window (an
    // extraction) checks it, so that closing does not wait for the work to end on its own.
    std::stop_token stop_token() const { return stop_.get_token(); }

    bool closing() const {
        std::lock_guard lock(mutex_);
        return closing_;
    }

    // UI thread, from the window's destructor: refuses new leases, then calls pump (the event
    // loop, a slice at a time) until every lease is back.
    template <class Pump> void close_and_wait(Pump pump) {
        stop_.request_stop();
        std::unique_lock lock(mutex_);
        closing_ = true;
        while (leases_ > 0) {
            lock.unlock();
            pump();
            lock.lock();
            returned_.wait_for(lock, std::chrono::milliseconds(10), [this] { return leases_ == 0; });
        }
    }

    int leases_out() const {
        std::lock_guard lock(mutex_);
        return leases_;
    }

private:
    void give_back() {
        std::lock_guard lock(mutex_);
        --leases_;
        returned_.notify_all();
    }

    std::stop_source stop_; // thread-safe on its own
    // Guards leases_ and closing_.
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    int leases_ = 0;
    bool closing_ = false;
    W* const window_;
};

} // namespace vxh::app
