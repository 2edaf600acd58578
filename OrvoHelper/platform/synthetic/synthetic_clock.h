#pragma once
// Host-clock helpers for the synthetic delivery threads. The host clock and
// std::chrono::steady_clock are both CLOCK_MONOTONIC on Linux, so a host time can be waited for
// with a condition variable directly.
#include <pthread.h>

#include <chrono>
#include <cstdint>

#include "platform/host_clock.h"

namespace orvo::synthetic {

inline int64_t hostNowTicks() { return hostClockNow().value; }

inline int64_t hostNowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::chrono::steady_clock::time_point steadyFromHostTicks(int64_t ticks) {
    // ticks * 1e9 / 705600000 = ticks * 625 / 441; 128 bits so long uptimes cannot overflow.
    __int128 ns = __int128(ticks) * 625 / 441;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(int64_t(ns)));
}

inline std::chrono::steady_clock::time_point steadyFromHostNanos(int64_t nanos) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos));
}

// Shows up in stack dumps and top; names are cut at 15 characters.
inline void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace orvo::synthetic
