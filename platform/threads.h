#pragma once
// Every thread the launcher starts, in one place, for the services and the windows alike.
//
// Ordinary threads (the windows' Download, Update and Reset workers) keep the process alive:
// it waits for them with join_threads before it ends. Daemon threads (a download job) are
// detached: the process does not wait for them. Neither lets an exception end the process: an
// exception that escapes a thread's body goes to the thread-failure handler, and that thread
// ends while the process goes on.

#include <exception>
#include <functional>
#include <string>

namespace vxh {

// What is told about an exception that escaped a thread's body.
using ThreadFailureHandler = std::function<void(std::exception_ptr error, const std::string& thread_name)>;

// The application puts its thread hook here (app/exception_hooks). Without one, a failure is one
// critical log line: "Unhandled exception in the <name> thread: <what>". Null restores that.
void set_thread_failure_handler(ThreadFailureHandler handler);

// Runs body; an exception that escapes it goes to the thread-failure handler and ends here.
void run_guarded(const std::function<void()>& body, const std::string& thread_name = {});

// An ordinary thread: the process waits for it (join_threads) before it ends.
void start_thread(std::function<void()> body, std::string thread_name = {});
// A daemon thread: detached; the process does not wait for it. What the body holds is released
// before the thread counts as ended.
void start_daemon_thread(std::function<void()> body, std::string thread_name = {});
// Waits for every ordinary thread started so far, including ones they start meanwhile.
void join_threads();
// Daemon threads whose body has not returned yet.
int daemon_threads_running();

} // namespace vxh
