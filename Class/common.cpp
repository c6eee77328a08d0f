#include "Class/common.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace vxh {

namespace {

// Level names in capitals, as log readers and tools expect (DEBUG, INFO, WARNING, ...).
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
        }
    }
};

std::once_flag configured;

void configure(bool debug_mode) {
    const auto level = debug_mode ? spdlog::level::debug : spdlog::level::info;
    // %* is the capitalised level name; the time stamp is local time with milliseconds after a comma.
    const char* pattern = debug_mode ? "%Y-%m-%d %H:%M:%S,%e - %* - %n - %v" : "%Y-%m-%d %H:%M:%S,%e - %* - %v";

    spdlog::sink_ptr sink;
    if (debug_mode) {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
        // Relative to the working directory on purpose, not the program's folder; appended, never emptied.
        // Opening fails with an exception that reaches the caller, and the once flag stays unset.
        const std::filesystem::path log_file = std::filesystem::current_path() / "log.txt";
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false);
    }

    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<UpperLevelFlag>('*').set_pattern(pattern);
    sink->set_formatter(std::move(formatter));
    sink->set_level(level);

    auto root = std::make_shared<spdlog::logger>("root", std::move(sink));
    root->set_level(level);
    // Every line is flushed as it is written so that a crash loses nothing.
    root->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(root));
}

} // namespace

void configure_logging(bool debug_mode) {
    std::call_once(configured, configure, debug_mode);
}

} // namespace vxh
