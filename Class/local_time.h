#pragma once
// The local calendar time of a moment, through the thread-safe call each platform has.

#include <chrono>
#include <ctime>

namespace vxh {

inline std::tm local_time(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

} // namespace vxh
