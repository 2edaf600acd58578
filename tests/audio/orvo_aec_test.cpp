#include "orvo_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

struct AecDeleter {
  void operator()(orvo_aec* aec) const { orvo_aec_destroy(aec); }
};
using AecPtr = std::unique_ptr<orvo_aec, AecDeleter>;

struct CreateCase {
  std::int32_t rate, render, capture;
  std::int32_t frameSize;  // 0: refused
};

TEST(OrvoAec, CreateAcceptsOnlyNativeRatesAndOneOrTwoChannels) {
  const CreateCase cases[] = {
      {48000, 1, 1, 480}, {32000, 1, 2, 320}, {16000, 2, 2, 160}, {8000, 2, 1, 80},
      {44100, 1, 1, 0},   {96000, 1, 1, 0},   {0, 1, 1, 0},       {-48000, 1, 1, 0},
      {48000, 1, 3, 0},   {48000, 0, 1, 0},   {48000, 1, 0, 0},   {48000, -1, 1, 0},
      {48000, 3, 1, 0},
  };
  for (const auto& c : cases) {
    AecPtr aec(orvo_aec_create(c.rate, c.render, c.capture));
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.render << "/" << c.capture);
    if (c.frameSize == 0) {
      EXPECT_EQ(aec, nullptr);
    } else {
      ASSERT_NE(aec, nullptr);
      EXPECT_EQ(orvo_aec_frame_size(aec.get()), c.frameSize);
    }
  }
}

TEST(OrvoAec, NullHandleAndNullDataAreRefusedWithoutTouchingAnything) {
  EXPECT_EQ(orvo_aec_frame_size(nullptr), 0);
  orvo_aec_destroy(nullptr);
  orvo_aec_get_stats(nullptr, nullptr);
  orvo_aec_stats stats{123, 4.5};
  orvo_aec_get_stats(nullptr, &stats);
  EXPECT_EQ(stats.delay_ms, -1);
  EXPECT_TRUE(std::isnan(stats.erle_db));

  AecPtr aec(orvo_aec_create(48000, 1, 1));
  ASSERT_NE(aec, nullptr);
  std::vector<float> frame(480, 0.5f);
  const float* render[1] = {frame.data()};
  float* capture[1] = {frame.data()};
  std::vector<std::int16_t> frame16(480, 1000);
  EXPECT_EQ(orvo_aec_analyze_render(nullptr, render), ORVO_AEC_NULL_POINTER);
  EXPECT_EQ(orvo_aec_process_capture(nullptr, capture), ORVO_AEC_NULL_POINTER);
  EXPECT_EQ(orvo_aec_analyze_render(aec.get(), nullptr), ORVO_AEC_NULL_POINTER);
  EXPECT_EQ(orvo_aec_process_capture(aec.get(), nullptr), ORVO_AEC_NULL_POINTER);
  EXPECT_EQ(orvo_aec_analyze_render_s16(aec.get(), nullptr), ORVO_AEC_NULL_POINTER);
  EXPECT_EQ(orvo_aec_process_capture_s16(aec.get(), nullptr), ORVO_AEC_NULL_POINTER);
  EXPECT_EQ(orvo_aec_analyze_render_s16(nullptr, frame16.data()), ORVO_AEC_NULL_POINTER);
  EXPECT_EQ(orvo_aec_process_capture_s16(nullptr, frame16.data()), ORVO_AEC_NULL_POINTER);
  EXPECT_EQ(frame, std::vector<float>(480, 0.5f));
  EXPECT_EQ(frame16, std::vector<std::int16_t>(480, 1000));
}

TEST(OrvoAec, FreshHandleReportsNothingKnown) {
  AecPtr aec(orvo_aec_create(48000, 1, 1));
  orvo_aec_stats stats{0, 0.0};
  orvo_aec_get_stats(aec.get(), &stats);
  EXPECT_EQ(stats.delay_ms, -1);
  EXPECT_TRUE(std::isnan(stats.erle_db));
}

TEST(OrvoAec, RenderFramesAreOnlyAnalysed) {
  for (int channels : {1, 2}) {
    AecPtr aec(orvo_aec_create(48000, channels, 1));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<std::vector<float>> render(channels, std::vector<float>(480));
    std::vector<std::int16_t> render16(480 * channels);
    for (int f = 0; f < 50; ++f) {
      std::vector<const float*> ptrs;
      for (auto& ch : render) {
        for (auto& v : ch) v = noise(rng);
        ptrs.push_back(ch.data());
      }
      const auto before = render;
      ASSERT_EQ(orvo_aec_analyze_render(aec.get(), ptrs.data()), 0);
      EXPECT_EQ(render, before);
      for (auto& v : render16) v = static_cast<std::int16_t>(noise(rng) * 20000);
      const auto before16 = render16;
      ASSERT_EQ(orvo_aec_analyze_render_s16(aec.get(), render16.data()), 0);
      EXPECT_EQ(render16, before16);
    }
  }
}

// A far end played through a delayed, attenuated echo path into the microphone: after
// some seconds the canceller removes most of it, in both sample formats, and reports
// its figures.
struct EchoRun {
  double inputPower = 0, outputPower = 0;
  orvo_aec_stats stats{};
};

EchoRun runEcho(bool s16, int delayFrames) {
  AecPtr aec(orvo_aec_create(16000, 1, 1));
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  const int n = 160;
  std::vector<float> history(static_cast<std::size_t>(n * (delayFrames + 1)), 0.0f);
  EchoRun run;
  for (int f = 0; f < 1000; ++f) {  // 10 s
    std::vector<float> far(n);
    // Bursts of noise with quiet pauses (40 dB down), as speech has: the canceller
    // measures its figures only against such a far end.
    const float level = (f / 50) % 4 != 3 ? 1.0f : 0.01f;
    for (auto& v : far) v = level * noise(rng);
    history.erase(history.begin(), history.begin() + n);
    history.insert(history.end(), far.begin(), far.end());
    std::vector<float> near(n);
    // Two taps, 2.5 ms apart, the later one delayFrames behind the far end.
    for (int i = 0; i < n; ++i) near[i] = 0.5f * history[i + 40] + 0.25f * history[i];
    std::vector<float> out = near;
    if (s16) {
      std::vector<std::int16_t> far16(n), out16(n);
      for (int i = 0; i < n; ++i) {
        far16[i] = static_cast<std::int16_t>(std::lrint(far[i] * 32767.0f));
        out16[i] = static_cast<std::int16_t>(std::lrint(near[i] * 32767.0f));
      }
      EXPECT_EQ(orvo_aec_analyze_render_s16(aec.get(), far16.data()), 0);
      EXPECT_EQ(orvo_aec_process_capture_s16(aec.get(), out16.data()), 0);
      for (int i = 0; i < n; ++i) out[i] = out16[i] / 32767.0f;
    } else {
      const float* r[1] = {far.data()};
      float* c[1] = {out.data()};
      EXPECT_EQ(orvo_aec_analyze_render(aec.get(), r), 0);
      EXPECT_EQ(orvo_aec_process_capture(aec.get(), c), 0);
    }
    if (f >= 500) {
      for (int i = 0; i < n; ++i) {
        run.inputPower += double(near[i]) * near[i];
        run.outputPower += double(out[i]) * out[i];
      }
    }
  }
  orvo_aec_get_stats(aec.get(), &run.stats);
  return run;
}

TEST(OrvoAec, CancelsADelayedEchoAndReportsItsFigures) {
  for (bool s16 : {false, true}) {
    SCOPED_TRACE(s16 ? "s16" : "float");
    // 130 ms: an 80 ms acoustic path plus the mixer's 50 ms microphone delay, the
    // range the canceller is set up to cover from its first frame.
    const EchoRun run = runEcho(s16, 13);
    const double erle = 10 * std::log10(run.inputPower / run.outputPower);
    EXPECT_GT(erle, 20.0);
    EXPECT_GE(run.stats.delay_ms, 0);
    EXPECT_LT(run.stats.delay_ms, 200);
    EXPECT_FALSE(std::isnan(run.stats.erle_db));
    EXPECT_GT(run.stats.erle_db, 0.0);
  }
}

}  // namespace
