#include "platform/host_clock.h"

#include <time.h>

namespace orvo {
namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;
}

int64_t hostClockNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

double hostClockSeconds() { return hostSecondsFromNanos(hostClockNanos()); }

CMTime hostClockNow() { return hostTimeFromNanos(hostClockNanos()); }

CMTime hostTimeFromNanos(int64_t nanos) {
    // Seconds and the rest apart, so a long uptime cannot overflow the product.
    const int64_t sec = nanos / kNanosPerSecond, rem = nanos % kNanosPerSecond;
    return CMTime::make(sec * kHostTimescale + rem * 441 / 625, kHostTimescale);
}

// 128 bits: a long uptime times a billion overflows 64.
int64_t hostNanosFromTime(const CMTime& t) { return int64_t(__int128(t.value) * kNanosPerSecond / t.timescale); }

int64_t hostTicksFromTime(const CMTime& t) { return int64_t(__int128(t.value) * kHostTimescale / t.timescale); }

double hostSecondsFromNanos(int64_t nanos) {
    // Whole seconds and the rest apart: one double product of a long uptime would round away
    // nanoseconds.
    return double(nanos / kNanosPerSecond) + double(nanos % kNanosPerSecond) * 1e-9;
}

CMTime hostTimeFromSeconds(double seconds) { return CMTime::fromSeconds(seconds, kHostTimescale); }

}  // namespace orvo
