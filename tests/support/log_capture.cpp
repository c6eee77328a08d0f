/*
 * Captures what is logged through spdlog's default logger. The constructor installs a new "root"
 * logger at trace level that writes only to a Sink, and the destructor puts the previous default
 * logger back. Sink keeps each message's level and text, and records() hands out a copy taken
 * under the sink's mutex.
 */
#include "log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace vxh::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // base_sink calls this with its mutex already held, so records_ needs no lock of its own
        // here.
        records_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_; // guarded by base_sink's mutex_
};

std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    const auto name = spdlog::level::to_string_view(record.level);
    return out << std::string(name.begin(), name.end()) << ": " << record.message;
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("root", sink_);
    // Trace is the lowest level, so messages of every level reach the sink.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous_);
}

std::vector<LogRecord> LogCapture::records() const {
    return sink_->records();
}

} // namespace vxh::test
