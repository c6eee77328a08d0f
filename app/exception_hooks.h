#pragma once
// What happens to exceptions nobody catches: the process-wide hook, the thread
// hook (the failure handler of every thread platform/threads starts, from the
// moment the program is loaded), and the keyboard interrupt.
//
// A report carries the stack of the exception's throw site, which the runtime's
// throw entry records for every exception (app/stack_trace.h). Only an exception
// that did not pass through it (std::make_exception_ptr) is reported with the
// stack of the place that reports it, and the report says so.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace vxh::app {

// The frames of the calling thread's stack, innermost first, one per line: module
// and offset, the function, and file:line where debug information exists; then the
// build-id of each module (describe_stack in app/stack_trace.h).
std::string current_stack_trace(int skip_frames = 0);

// Everything the hooks and the error box need to know about one exception.
struct ExceptionReport {
    std::string type_name;  // demangled, with namespaces: "vxh::FileMissing"
    std::string short_name; // without them: "FileMissing"
    std::string message;    // what(), empty for exceptions that carry no text
    std::string trace;      // the stack, with a heading that says whose stack it is
};

// Describes the exception; the trace is its throw site's where that was recorded,
// otherwise the stack of the caller of this function.
ExceptionReport describe_exception(std::exception_ptr exc);

// The full report as one text: the stack, then "<type>: <message>".
std::string format_report(const ExceptionReport& report);

// The process-wide hook: one critical record "Unhandled exception" on the root
// logger with the full report under it. Before logging is set up the report goes
// to the standard error stream instead. Catches nothing itself.
void handle_unhandled_exception(std::exception_ptr exc);
void handle_unhandled_exception(const ExceptionReport& report);

// What the thread hook is told about a failed thread body.
struct ThreadExceptionArgs {
    std::exception_ptr exc_value;
    std::string thread_name; // not read
};

// The thread hook: hands the exception to handle_unhandled_exception.
void threading_exception_handler(const ThreadExceptionArgs& args);

// Installs the hooks for the process: a terminate handler that reports an
// exception escaping main (or any thread not started through platform/threads)
// and ends the process with status 1, and the keyboard interrupt: Ctrl+C writes
// "KeyboardInterrupt" to the standard error stream, logs nothing and ends the
// process at once with status 1.
void install_exception_hooks();

} // namespace vxh::app
