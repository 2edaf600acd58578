#pragma once
// Host times (ns on CLOCK_MONOTONIC) of the samples a PulseAudio record stream hands over.
//
// When a fragment is peeked, pa_stream_get_latency() reports how long ago its first sample was
// captured: the source's own latency plus everything buffered for us and not yet read, which
// starts with this fragment. So first sample = now - latency. Those estimates jitter by tens of
// milliseconds (sinks render ahead in chunks), while consumers need consecutive blocks exactly
// one block apart. So times are counted in samples from an anchor; the estimates only steer a
// low-passed offset, in steps of kStepNanos no more often than a clock drifting by kMaxDriftPpm
// needs (so a passing bias of the estimate, as after a sink changes its latency, cannot move
// audio that was never lost), and a fresh anchor is taken after lost data (overflow, suspend)
// or when the estimate is off by more than kReanchorNanos.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstdlib>

namespace orvo::pulse {

class RecordTimeline {
public:
    static constexpr int64_t kReanchorNanos = 100'000'000;
    static constexpr int64_t kStepNanos = 5'000'000;
    static constexpr int64_t kSmoothing = 32;  // fragments
    static constexpr int64_t kMaxDriftPpm = 200;  // sound card clocks stay well within this
    static constexpr int64_t kStepIntervalNanos = kStepNanos * 1'000'000 / kMaxDriftPpm;  // 25 s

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
        int64_t base = anchorNanos_ + int64_t(count_ / rate_) * 1'000'000'000 +
                       int64_t((count_ % rate_) * 1'000'000'000 / rate_);
        int64_t error = estimateNanos - base;
        if (!anchored_ || std::llabs(error - applied_) > kReanchorNanos) {
            anchored_ = true;
            anchorNanos_ = estimateNanos;
            lastStepNanos_ = estimateNanos;
            count_ = 0;
            base = estimateNanos;
            filtered_ = applied_ = 0;
        } else {
            filtered_ += (error - filtered_) / kSmoothing;
            int64_t want = filtered_ - applied_;
            if (std::llabs(want) >= kStepNanos && estimateNanos - lastStepNanos_ >= kStepIntervalNanos) {
                applied_ += want > 0 ? kStepNanos : -kStepNanos;
                lastStepNanos_ = estimateNanos;
            }
        }
        count_ += frames;
        return base + applied_;
    }

    // Data was lost (overflow): the next fragment starts a new anchor.
    void reset() { anchored_ = false; }

private:
    uint32_t rate_;
    bool anchored_ = false;
    int64_t anchorNanos_ = 0;
    int64_t lastStepNanos_ = 0;
    uint64_t count_ = 0;
    int64_t filtered_ = 0;
    int64_t applied_ = 0;
};

}  // namespace orvo::pulse
