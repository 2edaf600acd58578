#include <gtest/gtest.h>

#include "platform/host_clock.h"
#include "platform/media_time.h"

using namespace orvo;

TEST(CMTime, ExactArithmeticAcrossTimescales) {
    CMTime a = CMTime::make(4, 30);           // the audio sync offset
    CMTime b = CMTime::make(kHostTimescale, kHostTimescale);
    CMTime sum = a + b;
    EXPECT_EQ(sum, CMTime::make(34, 30));
    EXPECT_EQ(sum.flags & CMTime::kHasBeenRounded, 0u);
    EXPECT_EQ(b - a, CMTime::make(26, 30));
    EXPECT_EQ(-a, CMTime::make(-4, 30));
    EXPECT_EQ(a * 3, CMTime::make(12, 30));
    EXPECT_EQ(CMTime::make(1, 3) + CMTime::make(1, 6), CMTime::make(1, 2));
    EXPECT_LT(CMTime::make(1, 3), CMTime::make(334, 1000));
    EXPECT_EQ(CMTime::make(2, 4), CMTime::make(1, 2));
    EXPECT_DOUBLE_EQ(CMTime::make(3, 48000).seconds(), 3.0 / 48000);
}

TEST(CMTime, HostTimePlusOffsetStaysExactOverLongRecordings) {
    // A week of host time in nanoseconds plus 4/30 s: the sum must not lose a tick.
    CMTime host = CMTime::make(604800LL * kHostTimescale + 123, kHostTimescale);
    CMTime offset = CMTime::make(4, 30);
    CMTime shifted = host + offset - offset;
    EXPECT_EQ(shifted, host);
    EXPECT_EQ((host + offset).flags & CMTime::kHasBeenRounded, 0u);
    EXPECT_EQ((host + CMTime::make(1024, 48000) + CMTime::make(1, 44100)).flags & CMTime::kHasBeenRounded, 0u);
    CMTime now = hostClockNow();
    EXPECT_NEAR(now.seconds(), hostClockSeconds(), 0.01);
}

TEST(CMTime, InvalidAndCoprimeOverflow) {
    EXPECT_FALSE((CMTime::invalid() + CMTime::make(1, 2)).isValid());
    EXPECT_FALSE(CMTime::invalid().isValid());
    // Coprime large timescales cannot share one 32-bit timescale: the result is rounded, not wrong.
    CMTime r = CMTime::make(1, 2147483647) + CMTime::make(1, 2147483646);
    EXPECT_TRUE(r.isValid());
    EXPECT_NEAR(r.seconds(), 1.0 / 2147483647 + 1.0 / 2147483646, 1e-9);
}
