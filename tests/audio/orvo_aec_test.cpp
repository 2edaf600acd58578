#include "orvo_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "echo_canceller_latency.h"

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

// ---- the echo path, found by the bridge itself ---------------------------------------

constexpr int kRate = 48000;
constexpr int kFrame = 480;
using Signal = std::vector<float>;

// Noise through a 2nd-order band-pass, in bursts of 0.2-0.6 s with 0.1-0.3 s pauses
// 40 dB down: a far end (or a near-end talker) with speech's rhythm.
Signal noiseBursts(double seconds, unsigned seed, double lowHz, double highHz, float level) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double f0 = std::sqrt(lowHz * highHz), q = f0 / (highHz - lowHz);
  const double w = 2 * std::numbers::pi * f0 / kRate, alpha = std::sin(w) / (2 * q);
  const double b0 = alpha / (1 + alpha), a1 = -2 * std::cos(w) / (1 + alpha), a2 = (1 - alpha) / (1 + alpha);
  Signal out(static_cast<std::size_t>(seconds * kRate));
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::size_t next = 0;
  float gain = level;
  bool on = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == next) {
      on = !on;
      gain = on ? level : level * 0.01f;
      next += static_cast<std::size_t>((on ? 0.2 + 0.4 * u(rng) : 0.1 + 0.2 * u(rng)) * kRate);
    }
    const double x = g(rng);
    const double y = b0 * x - b0 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] = static_cast<float>(gain * y);
  }
  return out;
}

// A small room as sparse taps: the direct sound at the path's delay, reflections within
// 15 ms and a decaying tail over 60 ms.
struct Tap {
  int at;
  float gain;
};

std::vector<Tap> room(int pathMs) {
  const int d = pathMs * kRate / 1000;
  std::vector<Tap> taps = {{d, 0.5f}, {d + 120, 0.3f}, {d + 290, -0.2f}, {d + 700, 0.15f}};
  for (int k = 1; k <= 12; ++k)
    taps.push_back({d + 700 + 200 * k, (k % 2 ? 0.08f : -0.08f) * std::exp(-0.25f * k)});
  return taps;
}

void addEcho(const Signal& far, const std::vector<Tap>& taps, Signal& mic, std::size_t from, std::size_t to) {
  for (const Tap& t : taps)
    for (std::size_t i = std::max<std::size_t>(from, t.at); i < to; ++i) mic[i] += t.gain * far[i - t.at];
}

// Runs far and mic through one handle frame by frame (capture frame j beside render
// frame j); returns the output and the delay estimate after every frame.
struct Cancelled {
  Signal out;
  std::vector<int> delayMs;
};

Cancelled cancel(const Signal& far, const Signal& mic) {
  AecPtr aec(orvo_aec_create(kRate, 1, 1));
  Cancelled run{Signal(mic.size()), {}};
  Signal render(kFrame), capture(kFrame);
  for (std::size_t j = 0; (j + 1) * kFrame <= mic.size(); ++j) {
    std::copy_n(far.begin() + j * kFrame, kFrame, render.begin());
    std::copy_n(mic.begin() + j * kFrame, kFrame, capture.begin());
    const float* r[1] = {render.data()};
    float* c[1] = {capture.data()};
    EXPECT_EQ(orvo_aec_analyze_render(aec.get(), r), 0);
    EXPECT_EQ(orvo_aec_process_capture(aec.get(), c), 0);
    std::copy(capture.begin(), capture.end(), run.out.begin() + j * kFrame);
    orvo_aec_stats stats;
    orvo_aec_get_stats(aec.get(), &stats);
    run.delayMs.push_back(stats.delay_ms);
  }
  return run;
}

double erleDb(const Signal& mic, const Signal& out, double from, double to) {
  double in = 0, res = 0;
  for (std::size_t i = static_cast<std::size_t>(from * kRate); i < static_cast<std::size_t>(to * kRate); ++i) {
    in += double(mic[i]) * mic[i];
    res += double(out[i]) * out[i];
  }
  return 10 * std::log10(in / res);
}

int delayAt(const Cancelled& run, double seconds) { return run.delayMs[static_cast<std::size_t>(seconds * 100) - 1]; }

TEST(OrvoAecEchoPath, FindsThePathAndCancelsTheEchoFromZeroToHalfASecond) {
  const Signal far = noiseBursts(8.0, 21, 300, 3400, 0.2f);
  for (int path : {0, 60, 300, 480}) {
    SCOPED_TRACE(testing::Message() << path << " ms");
    Signal mic(far.size(), 0.0f);
    addEcho(far, room(path), mic, 0, mic.size());
    const Cancelled run = cancel(far, mic);
    EXPECT_NEAR(delayAt(run, 8.0), path, 20);
    EXPECT_GE(erleDb(mic, run.out, 4.0, 8.0), 15.0);
  }
}

TEST(OrvoAecEchoPath, FollowsAPathThatChanges) {
  // A device switch at 4 s: 60 ms, then 250 ms.
  const Signal far = noiseBursts(9.0, 22, 300, 3400, 0.2f);
  Signal mic(far.size(), 0.0f);
  const std::size_t change = 4 * kRate;
  addEcho(far, room(60), mic, 0, change);
  addEcho(far, room(250), mic, change, mic.size());
  const Cancelled run = cancel(far, mic);
  EXPECT_NEAR(delayAt(run, 4.0), 60, 20);
  EXPECT_NEAR(delayAt(run, 7.0), 250, 20);
  EXPECT_GE(erleDb(mic, run.out, 7.5, 9.0), 15.0);
}

TEST(OrvoAecEchoPath, HoldsStillThroughSilenceAndDoubleTalk) {
  // 0-4 s far end alone on a 150 ms path; 4-7 s far end silent, a near-end talker
  // alone; 7-11 s both, the talker 6 dB above the echo.
  Signal far = noiseBursts(11.0, 23, 300, 3400, 0.2f);
  std::fill(far.begin() + 4 * kRate, far.begin() + 7 * kRate, 0.0f);
  const Signal talker = noiseBursts(11.0, 24, 200, 2000, 0.2f);
  Signal mic(far.size(), 0.0f);
  addEcho(far, room(150), mic, 0, mic.size());
  for (std::size_t i = 4 * kRate; i < mic.size(); ++i) mic[i] += talker[i];
  const Cancelled run = cancel(far, mic);
  const int settled = delayAt(run, 4.0);
  EXPECT_NEAR(settled, 150, 20);
  for (std::size_t f = 400; f < run.delayMs.size(); ++f)
    ASSERT_EQ(run.delayMs[f], settled) << "moved at " << f / 100.0 << " s";
}

TEST(OrvoAecEchoPath, FindsNothingWithoutAnEcho) {
  // The far end plays, the microphone hears only its own talker (headphones).
  const Signal far = noiseBursts(6.0, 25, 300, 3400, 0.2f);
  const Signal mic = noiseBursts(6.0, 26, 200, 2000, 0.1f);
  const Cancelled run = cancel(far, mic);
  for (std::size_t f = 0; f < run.delayMs.size(); ++f) ASSERT_EQ(run.delayMs[f], -1) << f / 100.0 << " s";
}

// The mixer makes up for the canceller's latency; it must be the one the linked
// library has: white noise in, silent far end, output best correlated at that lag.
TEST(OrvoAec, LatencyIsTheLagOfTheOutput) {
  for (int rate : {8000, 16000, 32000, 48000}) {
    SCOPED_TRACE(testing::Message() << rate << " Hz");
    AecPtr aec(orvo_aec_create(rate, 1, 1));
    const int frame = rate / 100;
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    Signal in(static_cast<std::size_t>(rate)), out(in.size()), silent(static_cast<std::size_t>(frame), 0.0f);
    for (auto& v : in) v = noise(rng);
    for (std::size_t j = 0; (j + 1) * frame <= in.size(); ++j) {
      Signal capture(in.begin() + j * frame, in.begin() + (j + 1) * frame);
      const float* r[1] = {silent.data()};
      float* c[1] = {capture.data()};
      ASSERT_EQ(orvo_aec_analyze_render(aec.get(), r), 0);
      ASSERT_EQ(orvo_aec_process_capture(aec.get(), c), 0);
      std::copy(capture.begin(), capture.end(), out.begin() + j * frame);
    }
    int best = -1;
    double bestValue = 0.0;
    for (int lag = 0; lag < 2 * frame; ++lag) {
      double s = 0.0;
      for (std::size_t i = rate / 10; i + lag < out.size(); ++i) s += double(out[i + lag]) * in[i];
      if (s > bestValue) {
        bestValue = s;
        best = lag;
      }
    }
    EXPECT_EQ(best, orvo::echoCancellerLatency(aec.get()));
  }
}

}  // namespace
