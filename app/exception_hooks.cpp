#include "app/exception_hooks.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define VXH_HAVE_CXXABI 1
#endif
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define VXH_HAVE_EXECINFO 1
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
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && plain) {
        return plain.get();
    }
    return name;
#else
    std::string text(name);
    for (const char* prefix : {"class ", "struct "}) {
        if (text.rfind(prefix, 0) == 0) {
            return text.substr(std::char_traits<char>::length(prefix));
        }
    }
    return text;
#endif
}

// "a::b<c::d>::E" -> "E": the last name outside template and call brackets.
std::string without_namespaces(const std::string& name) {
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
            ++i;
        }
    }
    return name.substr(start);
}

#ifdef VXH_HAVE_EXECINFO
// One line of backtrace_symbols, "file(mangled+0x1a) [0xaddr]", with the name demangled.
std::string readable_frame(const std::string& raw) {
    const auto open = raw.find('(');
    const auto plus = raw.find('+', open == std::string::npos ? 0 : open);
    const auto close = raw.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) {
        return raw;
    }
    const std::string file = raw.substr(0, open);
    const std::string rest = raw.substr(close + 1);
    if (plus != std::string::npos && plus > open + 1 && plus < close) {
        const std::string symbol = raw.substr(open + 1, plus - open - 1);
        const std::string offset = raw.substr(plus, close - plus);
        return demangle(symbol.c_str()) + offset + " in " + file + rest;
    }
    // No exported name (a function of the program itself): the offset still lets
    // addr2line find it.
    return raw.substr(open + 1, close - open - 1) + " in " + file + rest;
}
#endif

ExceptionReport describe(std::exception_ptr exc, const char* own_stack_heading, int skip_frames) {
    ExceptionReport report;
    std::string throw_trace;
    if (!exc) {
        report.type_name = "std::exception_ptr";
        report.message = "(no exception)";
    } else {
        try {
            std::rethrow_exception(exc);
        } catch (const TracedError& e) {
            report.type_name = demangle(typeid(e).name());
            report.message = e.what();
            throw_trace = e.throw_trace();
        } catch (const std::exception& e) {
            report.type_name = demangle(typeid(e).name());
            report.message = e.what();
        } catch (...) {
#ifdef VXH_HAVE_CXXABI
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
        report.trace = std::string(own_stack_heading) + "\n" + current_stack_trace(skip_frames + 1);
    }
    return report;
}

// Ordinary threads, joined before the process ends.
std::mutex threads_mutex; // guards ordinary_threads
std::vector<std::thread> ordinary_threads;
std::atomic<int> running_daemon_threads{0};

bool logging_configured() {
    auto logger = spdlog::default_logger();
    return logger && !logger->name().empty();
}

[[noreturn]] void on_terminate() noexcept {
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
    std::_Exit(1);
}

} // namespace

std::string current_stack_trace(int skip_frames) {
#ifdef VXH_HAVE_EXECINFO
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
    std::string out;
    int number = 0;
    for (int i = 1 + skip_frames; i < count; ++i) {
        out += "  #" + std::to_string(number++) + " ";
        out += symbols ? readable_frame(symbols.get()[i]) : "?";
        out += '\n';
    }
    return out;
#else
    (void)skip_frames;
    return "  (no stack trace on this platform)\n";
#endif
}

TracedError::TracedError(const std::string& message) : std::runtime_error(message), trace_(current_stack_trace(1)) {}

ExceptionReport describe_exception(std::exception_ptr exc) {
    return describe(std::move(exc), kReportSiteHeading, 1);
}

std::string format_report(const ExceptionReport& report) {
    std::string text = report.trace;
    if (!text.empty() && text.back() != '\n') {
        text += '\n';
    }
    text += report.type_name;
    if (!report.message.empty()) {
        text += ": " + report.message;
    }
    return text;
}

void handle_unhandled_exception(std::exception_ptr exc) {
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

void run_guarded(const std::function<void()>& body, const std::string& thread_name) {
    try {
        body();
    } catch (...) {
        threading_exception_handler(ThreadExceptionArgs{std::current_exception(), thread_name});
    }
}

void start_thread(std::function<void()> body, std::string thread_name) {
    std::lock_guard lock(threads_mutex);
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

void join_threads() {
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

void install_exception_hooks() {
    std::set_terminate(on_terminate);
    std::signal(SIGINT, on_keyboard_interrupt);
}

} // namespace vxh::app
