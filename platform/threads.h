#pragma once
// Every thread the launcher starts, in one place, for the services and the windows alike.
//
// Ordinary threads (the windows' Download, Update and Reset workers) keep the process alive:
// it waits for them with join_threads before it ends. Daemon threads (a download job) are
// detached: the process does not wait for them. Owned threads (a downloader's worker and speed
// sampler) are waited for by the object that started them, inside its own life. None lets an
// exception end the process: an exception that escapes a thread's body goes to the
// thread-failure handler, and that thread ends while the process goes on.

#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace vxh {

// What is told about an exception that escaped a thread's body.
using ThreadFailureHandler = std::function<void(std::exception_ptr error, const std::string& thread_name)>;

// The application puts its thread hook here (app/exception_hooks). Without one, a failure is one
// critical log line: "Unhandled exception in the <name> thread: <what>". Null restores that.
void set_thread_failure_handler(ThreadFailureHandler handler);

// The text of a failure: what() of a std::exception, else `otherwise`.
std::string failure_text(const std::exception_ptr& error, std::string otherwise = "unknown exception");

// Runs body; an exception that escapes it goes to the thread-failure handler and ends here.
void run_guarded(const std::function<void()>& body, const std::string& thread_name = {});

// An ordinary thread: the process waits for it (join_threads) before it ends.
void start_thread(std::function<void()> body, std::string thread_name = {});
// A daemon thread: detached; the process does not wait for it. What the body holds is released
// before the thread counts as ended.
void start_daemon_thread(std::function<void()> body, std::string thread_name = {});

class OwnedThread;
// An owned thread: the returned handle is the only way to wait for it. It is neither in
// join_threads' list nor counted as a daemon: its owner must wait for it before what the body
// uses goes away.
OwnedThread start_joinable_thread(std::function<void()> body, std::string thread_name = {});

class OwnedThread {
public:
    OwnedThread() = default;
    // Waits for the thread if nobody did.
    ~OwnedThread();
    OwnedThread(OwnedThread&&) noexcept = default;
    // Waits for the thread it held before taking the other's.
    OwnedThread& operator=(OwnedThread&& other) noexcept;

    bool joinable() const { return thread_.joinable(); }
    // Waits for the thread to end; nothing when it was waited for already.
    void join();

private:
    friend OwnedThread start_joinable_thread(std::function<void()> body, std::string thread_name);
    explicit OwnedThread(std::thread thread) : thread_(std::move(thread)) {}

    std::thread thread_;
};

// Waits for every ordinary thread started so far, including ones they start meanwhile.
void join_threads();
// Daemon threads whose body has not returned yet.
int daemon_threads_running();

} // namespace vxh
