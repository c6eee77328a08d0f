#pragma once
// Records what reaches spdlog's default (root) logger for its lifetime, at every level, instead
// of printing it; the previous default logger is put back afterwards.

#include <spdlog/spdlog.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vxh::test {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LogRecord& record);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace vxh::test
