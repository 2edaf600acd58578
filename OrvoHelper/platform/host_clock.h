#pragma once
// The host clock: CLOCK_MONOTONIC in seconds. Capture timestamps, microphone host times and
// pause times all live on it, so they can be subtracted from each other.
#include "platform/media_time.h"

namespace orvo {

double hostClockSeconds();
// Host clock as a media time on a nanosecond timescale.
CMTime hostClockNow();

}  // namespace orvo
