#pragma once
// Host times (ns on CLOCK_MONOTONIC) of the samples a PulseAudio record stream hands over.
//
// When a fragment is peeked, pa_stream_get_latency() reports how long ago its first sample was
// captured: the source's own latency plus everything buffered for us and not yet read, which
// starts with this fragment. So first sample = now - latency. Successive estimates jitter by a
// few hundred microseconds; the timeline therefore counts samples from an anchor and only
// re-anchors when the estimate drifts by more than kReanchorNanos (after an overrun, a
// suspend or a clock drift), so consecutive blocks stay exactly one block apart.
#include <pulse/pulseaudio.h>

#include <cstdint>

namespace orvo::pulse {

class RecordTimeline {
public:
    static constexpr int64_t kReanchorNanos = 20'000'000;

    explicit RecordTimeline(uint32_t sampleRate) : rate_(sampleRate) {}

    // Host time of the first frame of a fragment of `frames` frames peeked from `stream` (mainloop
    // thread, lock held), and advances past it.
    int64_t fragmentStart(pa_stream* stream, uint64_t frames, int64_t nowNanos) {
        pa_usec_t latency = 0;
        int negative = 0;
        int64_t estimate = nowNanos;
        if (pa_stream_get_latency(stream, &latency, &negative) == 0)
            estimate = negative ? nowNanos + int64_t(latency) * 1000 : nowNanos - int64_t(latency) * 1000;
        else
            estimate = nowNanos - int64_t(frames) * 1'000'000'000 / rate_;
        return advance(estimate, frames);
    }

    // The same with an explicit estimate; separated for testing.
    int64_t advance(int64_t estimateNanos, uint64_t frames) {
        int64_t expected = anchorNanos_ + int64_t(count_ / rate_) * 1'000'000'000 +
                           int64_t((count_ % rate_) * 1'000'000'000 / rate_);
        if (!anchored_ || estimateNanos - expected > kReanchorNanos || expected - estimateNanos > kReanchorNanos) {
            anchored_ = true;
            anchorNanos_ = estimateNanos;
            count_ = 0;
            expected = estimateNanos;
        }
        count_ += frames;
        return expected;
    }

    void reset() { anchored_ = false; }

private:
    uint32_t rate_;
    bool anchored_ = false;
    int64_t anchorNanos_ = 0;
    uint64_t count_ = 0;
};

}  // namespace orvo::pulse

#include "platform/host_clock.h"

namespace orvo::pulse {

// A CLOCK_MONOTONIC time in nanoseconds as a host-clock media time (exact: 705600000 ticks per
// second are 441 ticks per 625 ns).
inline CMTime hostTimeFromNanos(int64_t ns) {
    int64_t sec = ns / 1'000'000'000, rem = ns % 1'000'000'000;
    return CMTime::make(sec * kHostTimescale + rem * 441 / 625, kHostTimescale);
}

}  // namespace orvo::pulse
