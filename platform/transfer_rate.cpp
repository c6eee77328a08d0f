/*
 * Turns a byte counter sampled every 0.1 s into a speed and a remaining time. Each sample adds one
 * gain to a window of 30 and, once the speed is positive, one time estimate to a window of 50. The
 * remaining time is renewed only at every tenth estimate from the fiftieth on, so the shown value
 * changes in steps instead of jittering.
 */
#include "platform/transfer_rate.h"

#include <algorithm>
#include <numeric>

namespace vxh {

void TransferRate::sample(std::uint64_t downloaded, std::uint64_t total) {
    if (downloaded >= last_) {
        gains_.push_back(downloaded - last_);
        if (gains_.size() > kSpeedSamples) {
            gains_.pop_front();
        }
    }
    last_ = downloaded;
    const double interval_s = std::chrono::duration<double>(kInterval).count();
    // For example, gains of 10, 20 and 30 bytes average 20 per 0.1 s, giving 200 bytes/s.
    speed_ = gains_.empty() ? 0.0
                            : static_cast<double>(std::accumulate(gains_.begin(), gains_.end(), std::uint64_t{0})) /
                                  static_cast<double>(gains_.size()) / interval_s;
    if (speed_ <= 0) {
        return;
    }
    // The downloaded size as shown: never above the total, 0 while the total is unknown.
    const std::uint64_t shown = std::min(downloaded, total);
    // With total 1000, downloaded 400 and speed 100 bytes/s the estimate is 6 s; with total 0 it
    // is 0.
    estimates_.push_back((static_cast<double>(total) - static_cast<double>(shown)) / speed_);
    if (estimates_.size() > kRemainingSamples) {
        estimates_.pop_front();
    }
    ++estimates_taken_;
    if (estimates_taken_ >= kRemainingSamples && estimates_taken_ % kRemainingEvery == 0) {
        remaining_ =
            std::accumulate(estimates_.begin(), estimates_.end(), 0.0) / static_cast<double>(estimates_.size());
    }
}

} // namespace vxh
