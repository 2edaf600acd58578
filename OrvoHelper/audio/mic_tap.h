#pragma once
#include <cmath>
#include <cstdint>

namespace orvo {

// Frames the 48 kHz output of one tap block may hold. Rounded up: a capacity rounded down
// strands the resampler's fractional frame every block (0.23 of a frame per 4096 at 44.1 kHz),
// and that backlog delays the microphone further and further behind its timestamps.
inline uint32_t convertedCapacity(uint32_t inputFrames, double inputRate) {
    return uint32_t(std::ceil(double(inputFrames) * 48000.0 / inputRate));
}

}  // namespace orvo
