#pragma once
// The host clock: CLOCK_MONOTONIC in seconds. Capture timestamps, microphone host times and
// pause times all live on it, so they can be subtracted from each other.
#include "platform/media_time.h"

namespace orvo {

// A timescale divisible by 30, 1000, 44100, 48000 and 90000, so host times plus frame intervals,
// the audio sync offset or sample counts stay exact.
inline constexpr int32_t kHostTimescale = 705600000;

double hostClockSeconds();
CMTime hostClockNow();
CMTime hostTimeFromSeconds(double seconds);

}  // namespace orvo
