#pragma once
// How many samples (per channel, at the handle's rate) the echo canceller's output
// lags its input. Not part of the C interface: it belongs to the library version
// behind the bridge and is defined beside it, for the mixer of this module.

struct orvo_aec;

namespace orvo {

// 0 for a null handle.
int echoCancellerLatency(const orvo_aec* aec);

}  // namespace orvo
