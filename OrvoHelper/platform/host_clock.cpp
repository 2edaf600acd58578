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
    return CMTime::make(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, 1000000000);
}

}  // namespace orvo
