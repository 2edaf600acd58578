// The host clock's conversions: exact between nanoseconds and host ticks (also after a week of
// uptime, where the products overflow 64 bits), durations of other timescales, and readings that
// agree with each other and with the steady clock the synthetic threads wait on.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/host_clock.h"

namespace orvo {
namespace {

constexpr int64_t kWeekNanos = 604800LL * 1'000'000'000;
constexpr int64_t kWeekTicks = 604800LL * kHostTimescale;

TEST(HostClock, NanosAndTicksConvertExactly) {
    struct Case {
        int64_t nanos, ticks;
        bool exact;  // a whole number of ticks: converts back to the same nanoseconds
    };
    const Case cases[] = {
        {0, 0, true},
        {1, 0, false},  // 0.7056 ticks, truncated
        {625, 441, true},
        {1'000'000'000, kHostTimescale, true},
        {kWeekNanos + 625 * 7, kWeekTicks + 441 * 7, true},
        {kWeekNanos + 999'999'999, kWeekTicks + 705'599'999, false},
    };
    for (const Case& c : cases) {
        CMTime t = hostTimeFromNanos(c.nanos);
        EXPECT_EQ(t.timescale, kHostTimescale);
        EXPECT_EQ(t.value, c.ticks) << c.nanos;
        if (c.exact) EXPECT_EQ(hostNanosFromTime(t), c.nanos) << c.nanos;
        else EXPECT_LT(hostNanosFromTime(t), c.nanos) << c.nanos;
    }
}

TEST(HostClock, DurationsAndSeconds) {
    EXPECT_EQ(hostNanosFromTime(CMTime::make(1, 30)), 33'333'333);
    EXPECT_EQ(hostTicksFromTime(CMTime::make(1, 30)), kHostTimescale / 30);
    EXPECT_EQ(hostTicksFromTime(CMTime::make(1024, 48000)), 1024 * (kHostTimescale / 48000));
    EXPECT_EQ(hostNanosFromTime(CMTime::make(kWeekTicks, kHostTimescale)), kWeekNanos);
    EXPECT_EQ(hostSecondsFromNanos(kWeekNanos + 500'000'000), 604800.5);
    EXPECT_EQ(hostTimeFromSeconds(1.5), CMTime::make(kHostTimescale * 3LL / 2, kHostTimescale));
}

TEST(HostClock, ReadingsAgreeWithEachOtherAndTheSteadyClock) {
    const int64_t before = hostClockNanos();
    const CMTime now = hostClockNow();
    const double seconds = hostClockSeconds();
    const int64_t steady =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const int64_t after = hostClockNanos();
    EXPECT_GE(hostNanosFromTime(now), before - 1);  // truncated to a tick
    EXPECT_LE(hostNanosFromTime(now), after);
    EXPECT_GE(seconds, hostSecondsFromNanos(before));
    EXPECT_LE(seconds, hostSecondsFromNanos(after));
    EXPECT_GE(steady, before);
    EXPECT_LE(steady, after);
}

}  // namespace
}  // namespace orvo
