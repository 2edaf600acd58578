#pragma once
// The host clock: CLOCK_MONOTONIC. Capture timestamps, microphone host times and pause times all
// live on it, so they can be subtracted from each other. Every reading of it and every
// conversion between its units (nanoseconds, seconds, media time) is here.
#include <cstdint>

#include "platform/media_time.h"

namespace orvo {

// A timescale divisible by 30, 1000, 44100, 48000 and 90000, so host times plus frame intervals,
// the audio sync offset or sample counts stay exact.
inline constexpr int32_t kHostTimescale = 705600000;

// Now, in nanoseconds, in seconds and as a media time in kHostTimescale ticks. Any thread;
// never blocks.
int64_t hostClockNanos();
double hostClockSeconds();
CMTime hostClockNow();

// Exact: 705600000 ticks per second are 441 ticks per 625 ns.
CMTime hostTimeFromNanos(int64_t nanos);
// A numeric media time (a host time or a duration) in nanoseconds or in kHostTimescale ticks,
// truncated.
int64_t hostNanosFromTime(const CMTime& t);
int64_t hostTicksFromTime(const CMTime& t);
double hostSecondsFromNanos(int64_t nanos);
// Rounded to the nearest tick.
CMTime hostTimeFromSeconds(double seconds);

}  // namespace orvo
