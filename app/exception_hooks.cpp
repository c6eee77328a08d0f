/*
 * Turns an uncaught exception into an ExceptionReport (demangled type, short name, what() text,
 * stack) and sends it to the logger, or to stderr before logging is configured. describe takes the
 * throw site's stack from throw_site_of when one was recorded. Otherwise it captures the current
 * stack under a heading that says whose stack it is. The terminate handler, the thread-failure
 * handler and handle_unhandled_exception all go through describe and format_report. The thread
 * handler is registered during static initialization, while the terminate and SIGINT handlers
 * exist only after install_exception_hooks runs.
 */
#include "app/exception_hooks.h"

#include "app/stack_trace.h"
#include "platform/threads.h"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
// Chooses the ABI demangler and the catch-all type lookup below.
#define VXH_HAVE_CXXABI 1
#endif
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace vxh::app {

namespace {

constexpr const char* kThrowSiteHeading = "Stack trace of the throw site (most recent call first):";
constexpr const char* kReportSiteHeading =
    "Stack trace where the exception was reported (most recent call first; the throw site was not recorded):";

std::string demangle(const char* name) {
#ifdef VXH_HAVE_CXXABI
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter; a nonzero status
    // falls back to the raw name.
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && plain) {
        return plain.get();
    }
    return name;
#else
    std::string text(name);
    for (const char* prefix : {"class ", "struct "}) {
        // "class vxh::FileMissing" becomes "vxh::FileMissing".
        if (text.rfind(prefix, 0) == 0) {
            return text.substr(std::char_traits<char>::length(prefix));
        }
    }
    return text;
#endif
}

// "a::b<c::d>::E" -> "E": the last name outside template and call brackets.
std::string without_namespaces(const std::string& name) {
    // Depth counts open brackets so that "::" inside them is skipped: "a::f(b::c)" gives
    // "f(b::c)", not "c".
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            // Skips the second colon of the pair.
            ++i;
        }
    }
    return name.substr(start);
}

ExceptionReport describe(std::exception_ptr exc, const char* own_stack_heading, int skip_frames) {
    ExceptionReport report;
    std::string throw_trace;
    if (!exc) {
        report.type_name = "std::exception_ptr";
        report.message = "(no exception)";
    } else {
        // Looked up before rethrowing, since it is keyed on the exception_ptr itself.
        if (const std::optional<StackFrames> site = throw_site_of(exc)) {
            throw_trace = describe_stack(*site);
        }
        try {
            // Rethrowing is the only way to reach the dynamic type and what(); typeid on the
            // caught reference yields the most-derived type.
            std::rethrow_exception(exc);
        } catch (const std::exception& e) {
            report.type_name = demangle(typeid(e).name());
            report.message = e.what();
        } catch (...) {
#ifdef VXH_HAVE_CXXABI
            // For exceptions not derived from std::exception, the ABI still knows the type being
            // handled.
            const std::type_info* type = abi::__cxa_current_exception_type();
            report.type_name = type != nullptr ? demangle(type->name()) : "unknown exception";
#else
            report.type_name = "unknown exception";
#endif
        }
    }
    report.short_name = without_namespaces(report.type_name);
    if (!throw_trace.empty()) {
        report.trace = std::string(kThrowSiteHeading) + "\n" + throw_trace;
    } else {
        // One more frame is skipped so that describe itself is not listed.
        report.trace = std::string(own_stack_heading) + "\n" + current_stack_trace(skip_frames + 1);
    }
    return report;
}

bool logging_configured() {
    auto logger = spdlog::default_logger();
    // spdlog's built-in default logger has an empty name, so only a named default logger counts as
    // configured.
    return logger && !logger->name().empty();
}

[[noreturn]] void on_terminate() noexcept {
    // With an active exception, the process reports it, flushes spdlog and every C stream, then
    // _Exit(1) skips static destructors and atexit handlers; without one, it aborts.
    if (auto exc = std::current_exception()) {
        // Nothing has unwound yet when an exception escapes main, so this stack is
        // the throw site's.
        handle_unhandled_exception(describe(exc, kThrowSiteHeading, 1));
        if (auto logger = spdlog::default_logger()) {
            logger->flush();
        }
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::fputs("terminate called without an active exception\n", stderr);
    std::abort();
}

extern "C" void on_keyboard_interrupt(int) {
    // Only async-signal-safe calls here.
    static const char line[] = "\nKeyboardInterrupt\n";
#ifdef _WIN32
    (void)_write(2, line, sizeof line - 1);
#else
    (void)!write(2, line, sizeof line - 1);
#endif
    // _Exit is async-signal-safe where exit is not.
    std::_Exit(1);
}

// The thread hook guards every thread that platform/threads starts, from the moment the program
// is loaded: a test or a window never starts a thread before it is in place.
[[maybe_unused]] const bool thread_hook_set = [] {
    set_thread_failure_handler([](std::exception_ptr error, const std::string& thread_name) {
        // Reaches handle_unhandled_exception through threading_exception_handler.
        threading_exception_handler(ThreadExceptionArgs{std::move(error), thread_name});
    });
    return true;
}();

} // namespace

std::string current_stack_trace(int skip_frames) {
    // The extra frame hides current_stack_trace from its own output.
    return describe_stack(capture_stack(skip_frames + 1));
}

ExceptionReport describe_exception(std::exception_ptr exc) {
    return describe(std::move(exc), kReportSiteHeading, 1);
}

std::string format_report(const ExceptionReport& report) {
    std::string text = report.trace;
    // Guarantees the type line starts on its own line after the trace.
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    text += report.type_name;
    // An empty message drops the ": " too, leaving just "vxh::FileMissing".
    if (!report.message.empty()) {
        text += ": " + report.message;
    }
    return text;
}

void handle_unhandled_exception(std::exception_ptr exc) {
    // A skip of 1 hides describe's caller frame here.
    handle_unhandled_exception(describe(exc, kReportSiteHeading, 1));
}

void handle_unhandled_exception(const ExceptionReport& report) {
    const std::string text = format_report(report);
    if (!logging_configured()) {
        // What an unconfigured logging facility does with a critical record.
        std::fprintf(stderr, "Unhandled exception\n%s\n", text.c_str());
        std::fflush(stderr);
        return;
    }
    spdlog::critical("Unhandled exception\n{}", text);
}

void threading_exception_handler(const ThreadExceptionArgs& args) {
    handle_unhandled_exception(args.exc_value);
}

void install_exception_hooks() {
    std::set_terminate(on_terminate);
    // Replaces the default SIGINT action, so Ctrl+C skips the normal shutdown.
    std::signal(SIGINT, on_keyboard_interrupt);
}

} // namespace vxh::app
