#include "platform/host_clock.h"

#include <time.h>

namespace orvo {

double hostClockSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

CMTime hostClockNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 705600000 / 1e9 = 0.7056 = 441 / 625
    int64_t ticks = int64_t(ts.tv_sec) * kHostTimescale + (int64_t(ts.tv_nsec) * 441) / 625;
    return CMTime::make(ticks, kHostTimescale);
}

CMTime hostTimeFromSeconds(double seconds) { return CMTime::fromSeconds(seconds, kHostTimescale); }

}  // namespace orvo
