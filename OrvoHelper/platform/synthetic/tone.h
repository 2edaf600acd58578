#pragma once
// Sine tones whose phase is a function of absolute host time: sample n of a block that starts
// at host time T has the value amplitude * sin(2π f (T + n / rate)). Consecutive blocks are
// therefore phase-continuous, and a test can predict every sample from the block's time alone.
#include <cstddef>
#include <cstdint>

#include "platform/synthetic/scene.h"

namespace orvo::synthetic {

// Fractional cycles of `frequency` at a host time given in kHostTimescale ticks.
double tonePhaseAtHostTicks(double frequency, int64_t ticks);
// The same for a host time in nanoseconds.
double tonePhaseAtHostNanos(double frequency, int64_t nanos);

class ToneGenerator {
public:
    // `anchorCycles`: the phase of sample 0 (from one of the functions above).
    ToneGenerator(ToneSpec spec, double sampleRate, double anchorCycles);
    // Writes `frames` frames starting at sample index `first` after the anchor, every channel
    // the same. Interleaved: frame-major. Planar: channel c at out + c * channelStride.
    void fillInterleaved(float* out, uint32_t channels, size_t frames, int64_t first) const;
    void fillPlanar(float* out, size_t channelStride, uint32_t channels, size_t frames, int64_t first) const;

private:
    float sample(int64_t index) const;
    ToneSpec spec_;
    double sampleRate_;
    double anchor_;
};

}  // namespace orvo::synthetic
