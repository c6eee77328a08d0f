/*
 * Tests TransferRate, which is given a running byte counter and the total through sample once per
 * tick, or skip during a pause. Its expected values treat each sample as a tenth of a second.
 * speed() is the mean counter gain over the last 30 samples, scaled to bytes per second.
 * remaining() stays 0 until 50 time estimates exist, then gives their mean, renewed on every tenth
 * sample.
 */
#include "platform/transfer_rate.h"

#include <gtest/gtest.h>

namespace {

using vxh::TransferRate;

TEST(TransferRate, SpeedIsTheMeanGainOfTheLastThirtySamplesPerSecond) {
    TransferRate rate;
    std::uint64_t counter = 0;
    for (int i = 0; i < 30; ++i) {
        rate.sample(counter += 1000, 0);
    }
    // 1000 bytes a sample over a full window of 30 gives 1000 × 10 = 10000 B/s.
    EXPECT_DOUBLE_EQ(rate.speed(), 10000.0);
    for (int i = 0; i < 15; ++i) {
        rate.sample(counter += 4000, 0);
    }
    // The mean gain of the last 30 samples is (15 × 1000 + 15 × 4000) / 30 = 2500 a sample, which
    // is 25000 B/s.
    EXPECT_DOUBLE_EQ(rate.speed(), 25000.0); // half the window at 1000, half at 4000
    for (int i = 0; i < 15; ++i) {
        rate.sample(counter += 4000, 0);
    }
    EXPECT_DOUBLE_EQ(rate.speed(), 40000.0); // the older gains have left the window
}

TEST(TransferRate, ACounterThatWentDownIsSkipped) {
    TransferRate rate;
    rate.sample(1000, 0);
    rate.sample(2000, 0);
    // The drop from 2000 to 500 adds no gain, and the gains before and after it are each 1000, so
    // the mean stays at 1000, or 10000 B/s.
    rate.sample(500, 0); // the transfer started again
    rate.sample(1500, 0);
    EXPECT_DOUBLE_EQ(rate.speed(), 10000.0);
}

TEST(TransferRate, PausedSamplesMeasureNoGap) {
    TransferRate rate;
    rate.sample(1000, 0);
    // Skipped ticks add no sample, so 1000 to 2000 still counts as one gain of 1000.
    rate.skip(1000);
    rate.skip(1000);
    rate.sample(2000, 0);
    EXPECT_DOUBLE_EQ(rate.speed(), 10000.0);
}

TEST(TransferRate, RemainingTimeWaitsForFiftyEstimatesThenRenewsEveryTenth) {
    TransferRate rate;
    const std::uint64_t total = 1'000'000;
    // 1000 bytes a sample: 10000 B/s; the k-th estimate is (total - 1000 k) / 10000 = 100 - 0.1 k.
    for (std::uint64_t k = 1; k <= 49; ++k) {
        rate.sample(1000 * k, total);
        ASSERT_EQ(rate.remaining(), 0.0) << k;
    }
    rate.sample(50'000, total);
    // The mean of k over 1..50 is 25.5, so the estimate is 100 - 2.55 = 97.45 seconds.
    EXPECT_NEAR(rate.remaining(), 100 - 0.1 * 25.5, 1e-9); // mean of estimates 1..50
    for (std::uint64_t k = 51; k <= 59; ++k) {
        rate.sample(1000 * k, total);
        EXPECT_NEAR(rate.remaining(), 100 - 0.1 * 25.5, 1e-9) << k;
    }
    rate.sample(60'000, total);
    // The tenth new sample renews the value: the mean of k over 11..60 is 35.5, giving 96.45
    // seconds.
    EXPECT_NEAR(rate.remaining(), 100 - 0.1 * 35.5, 1e-9); // mean of estimates 11..60
}

TEST(TransferRate, NoEstimateWithoutSpeedAndNoneAboveZeroWithoutTotal) {
    TransferRate still;
    for (int i = 0; i < 100; ++i) {
        // A counter that never moves has no speed, so remaining() has nothing to divide by and
        // stays 0.
        still.sample(0, 1000);
    }
    EXPECT_EQ(still.speed(), 0.0);
    EXPECT_EQ(still.remaining(), 0.0);

    TransferRate unknown_total;
    for (std::uint64_t k = 1; k <= 100; ++k) {
        // A total of 0 means the total is unknown, so speed is measured but remaining() stays 0.
        unknown_total.sample(1000 * k, 0);
    }
    EXPECT_GT(unknown_total.speed(), 0.0);
    EXPECT_EQ(unknown_total.remaining(), 0.0);
}

} // namespace
