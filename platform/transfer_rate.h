#pragma once
// Speed and remaining time of a transfer, from its byte counter sampled every 0.1 s.

#include <chrono>
#include <cstdint>
#include <deque>

namespace vxh {

class TransferRate {
public:
    static constexpr std::chrono::milliseconds kInterval{100};
    static constexpr std::size_t kSpeedSamples = 30;
    static constexpr std::size_t kRemainingSamples = 50;
    static constexpr std::uint64_t kRemainingEvery = 10;

    // One sample: the byte counter now and the announced total (0: none). A counter
    // that went down (the transfer started again) gives no gain.
    void sample(std::uint64_t downloaded, std::uint64_t total);
    // Takes the counter without measuring a gain (while paused).
    void skip(std::uint64_t downloaded) { last_ = downloaded; }

    // Mean gain of the last 30 samples per second.
    double speed() const { return speed_; }
    // Seconds: 0 until 50 estimates were taken, then their mean, renewed every tenth estimate.
    double remaining() const { return remaining_; }

private:
    std::uint64_t last_ = 0;
    std::deque<std::uint64_t> gains_;
    std::deque<double> estimates_;
    std::uint64_t estimates_taken_ = 0;
    double speed_ = 0;
    double remaining_ = 0;
};

} // namespace vxh
