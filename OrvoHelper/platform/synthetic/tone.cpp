#include "platform/synthetic/tone.h"

#include <cmath>
#include <cstring>

#include "platform/host_clock.h"

namespace orvo::synthetic {
namespace {

double frac(double x) { return x - std::floor(x); }

// Whole seconds and the remainder are multiplied separately: f * t for t of days of uptime would
// lose the fraction of a cycle in one double product.
double phaseOf(double frequency, int64_t whole, int64_t part, int64_t unitsPerSecond) {
    return frac(frac(frequency * double(whole)) + frequency * double(part) / double(unitsPerSecond));
}

}  // namespace

double tonePhaseAtHostTicks(double frequency, int64_t ticks) {
    int64_t whole = ticks / kHostTimescale;
    int64_t part = ticks % kHostTimescale;
    if (part < 0) { part += kHostTimescale; --whole; }
    return phaseOf(frequency, whole, part, kHostTimescale);
}

double tonePhaseAtHostNanos(double frequency, int64_t nanos) {
    constexpr int64_t kNs = 1000000000;
    int64_t whole = nanos / kNs;
    int64_t part = nanos % kNs;
    if (part < 0) { part += kNs; --whole; }
    return phaseOf(frequency, whole, part, kNs);
}

ToneGenerator::ToneGenerator(ToneSpec spec, double sampleRate, double anchorCycles)
    : spec_(spec), sampleRate_(sampleRate), anchor_(anchorCycles) {}

float ToneGenerator::sample(int64_t index) const {
    // The whole-cycle part of f * index / rate is dropped before the sine sees it.
    double cycles = anchor_ + frac(spec_.frequency * double(index) / sampleRate_);
    return float(spec_.amplitude * std::sin(2.0 * M_PI * frac(cycles)));
}

void ToneGenerator::fillInterleaved(float* out, uint32_t channels, size_t frames, int64_t first) const {
    if (spec_.amplitude == 0.0) {
        std::memset(out, 0, frames * channels * sizeof(float));
        return;
    }
    for (size_t n = 0; n < frames; ++n) {
        float v = sample(first + int64_t(n));
        for (uint32_t c = 0; c < channels; ++c) out[n * channels + c] = v;
    }
}

void ToneGenerator::fillPlanar(float* out, size_t channelStride, uint32_t channels, size_t frames,
                               int64_t first) const {
    if (channels == 0) return;
    if (spec_.amplitude == 0.0) {
        std::memset(out, 0, frames * sizeof(float));
    } else {
        for (size_t n = 0; n < frames; ++n) out[n] = sample(first + int64_t(n));
    }
    for (uint32_t c = 1; c < channels; ++c) std::memcpy(out + c * channelStride, out, frames * sizeof(float));
}

}  // namespace orvo::synthetic
