#pragma once
// Waiting for host times on the synthetic delivery threads. The host clock and
// std::chrono::steady_clock are both CLOCK_MONOTONIC on Linux, so a host time can be waited for
// with a condition variable directly.
#include <pthread.h>

#include <chrono>
#include <cstdint>

#include "platform/host_clock.h"

namespace orvo::synthetic {

inline int64_t hostNowTicks() { return hostClockNow().value; }

inline std::chrono::steady_clock::time_point steadyFromHostNanos(int64_t nanos) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos));
}

inline std::chrono::steady_clock::time_point steadyFromHostTicks(int64_t ticks) {
    return steadyFromHostNanos(hostNanosFromTime(CMTime::make(ticks, kHostTimescale)));
}

// Shows up in stack dumps and top; names are cut at 15 characters.
inline void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace orvo::synthetic
