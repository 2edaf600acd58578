// Host times of record-stream fragments: exact spacing under latency jitter, following a real
// clock drift in small spaced steps but not a passing bias, and a fresh anchor after lost data.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/pulse_record_timeline.h"

namespace orvo::pulse {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kFrames = 480;            // 10 ms fragments
constexpr int64_t kFragmentNanos = 10'000'000;

TEST(RecordTimeline, JitterDoesNotMoveTheTimes) {
    RecordTimeline t(kRate);
    const int64_t jitter[] = {0, 15'000'000, -12'000'000, 8'000'000, -15'000'000, 3'000'000};
    int64_t first = t.advance(1'000'000'000, kFrames);
    for (int i = 1; i < 600; ++i) {
        int64_t truth = 1'000'000'000 + i * kFragmentNanos;
        EXPECT_EQ(t.advance(truth + jitter[i % 6], kFrames), first + i * kFragmentNanos) << i;
    }
}

TEST(RecordTimeline, FollowsARealClockDriftInSteps) {
    // The capture clock runs 150 ppm slow for half an hour, with the estimate's usual jitter.
    RecordTimeline t(kRate);
    const int64_t jitter[] = {0, 15'000'000, -12'000'000, 8'000'000, -15'000'000, 3'000'000};
    int64_t first = t.advance(0, kFrames);
    int64_t last = first, lastStep = 0;
    const int fragments = 30 * 60 * 100;
    for (int i = 1; i < fragments; ++i) {
        int64_t truth = i * kFragmentNanos + i * kFragmentNanos / 1'000'000 * 150;
        int64_t got = t.advance(truth + jitter[i % 6], kFrames);
        int64_t step = got - last - kFragmentNanos;
        if (step != 0) {
            EXPECT_EQ(std::llabs(step), RecordTimeline::kStepNanos) << i;
            EXPECT_GE(i * kFragmentNanos - lastStep, RecordTimeline::kStepIntervalNanos) << i;
            lastStep = i * kFragmentNanos;
        }
        last = got;
    }
    int64_t truthEnd = int64_t(fragments - 1) * kFragmentNanos * (1'000'000 + 150) / 1'000'000;
    EXPECT_NEAR(double(last), double(truthEnd), 10e6);
}

TEST(RecordTimeline, APassingBiasDoesNotMoveAudioThatWasNotLost) {
    // After a sink changes its latency the estimate can sit 30-50 ms off for a while although
    // no sample was lost: the times must stay on the sample count.
    RecordTimeline t(kRate);
    int64_t first = t.advance(0, kFrames);
    for (int i = 1; i < 2000; ++i) {  // 20 s
        int64_t got = t.advance(i * kFragmentNanos + (i >= 100 ? 48'000'000 : 0), kFrames);
        ASSERT_EQ(got, first + i * kFragmentNanos) << i;
    }
}

TEST(RecordTimeline, LargeJumpsAndLostDataReanchor) {
    struct Case {
        const char* name;
        bool reset;
        int64_t jump;
    } cases[] = {{"gap of 200 ms", false, 200'000'000}, {"overflow", true, 40'000'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordTimeline t(kRate);
        for (int i = 0; i < 5; ++i) t.advance(i * kFragmentNanos, kFrames);
        if (c.reset) t.reset();
        int64_t estimate = 5 * kFragmentNanos + c.jump;
        EXPECT_EQ(t.advance(estimate, kFrames), estimate);
        EXPECT_EQ(t.advance(estimate + kFragmentNanos + 1'000'000, kFrames), estimate + kFragmentNanos);
    }
}

TEST(RecordTimeline, SampleCountsStayExactOverHours) {
    RecordTimeline t(44100);
    int64_t first = t.advance(0, 4096);
    uint64_t frames = 4096;
    int64_t got = 0;
    for (int i = 1; i < 200000; ++i) {  // about 5 hours of 4096-frame blocks
        int64_t truth = int64_t(double(frames) * 1e9 / 44100);
        got = t.advance(truth, 4096);
        frames += 4096;
    }
    EXPECT_NEAR(double(got - first), double(frames - 4096) * 1e9 / 44100, 1.0);
}

}  // namespace
}  // namespace orvo::pulse
