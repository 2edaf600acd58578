#include "orvo/realtime_audio_mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "echo_canceller_latency.h"
#include "orvo_aec.h"

namespace orvo {
namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kCapacity = 48000;
constexpr double kInitialDelay = 0.05;

// Microphone sample p carries the value p * 2^-20: exact in float, distinct per
// position, and well inside [-1, 1] for every position used here.
float rampValue(std::int64_t position) { return static_cast<float>(position) * 0x1p-20f; }

std::vector<float> ramp(std::int64_t firstPosition, std::int64_t count) {
  std::vector<float> v(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = rampValue(firstPosition + i);
  return v;
}

class MixerTest : public ::testing::Test {
 protected:
  RealtimeAudioMixer mixer{kRate, kCapacity, kInitialDelay, false};
  std::int64_t written = 0;  // samples written so far, for ramp positions

  // Appends a burst of ramp samples whose values match their ring positions as long
  // as no silence was inserted.
  void addRamp(std::int64_t count, double hostTime) {
    auto samples = ramp(written, count);
    mixer.addMicSamples(samples.data(), count, hostTime);
    written += count;
  }

  // Mixes a silent mono block and returns it (the microphone samples read).
  std::vector<float> mixSilence(std::int64_t frames, double hostTime) {
    std::vector<float> block(static_cast<std::size_t>(frames), 0.0f);
    mixer.mix(block.data(), frames, 1, true, hostTime, kRate, false);
    return block;
  }
};

TEST(MixerConstruction, RejectsUnusableArguments) {
  EXPECT_THROW(RealtimeAudioMixer(kRate, 0, kInitialDelay, false), std::invalid_argument);
  EXPECT_THROW(RealtimeAudioMixer(0.0, kCapacity, kInitialDelay, false), std::invalid_argument);
  EXPECT_THROW(RealtimeAudioMixer(NAN, kCapacity, kInitialDelay, false), std::invalid_argument);
  EXPECT_THROW(RealtimeAudioMixer(kRate, kCapacity, INFINITY, false), std::invalid_argument);
  RealtimeAudioMixer withAec(kRate, kCapacity, kInitialDelay, true);
  EXPECT_TRUE(withAec.isEchoCancellationAvailable());
  EXPECT_EQ(withAec.echoFrameSize(), 480);
  // The bridge refuses 44.1 kHz: the mixer runs without echo cancellation.
  RealtimeAudioMixer unsupported(44100.0, kCapacity, kInitialDelay, true);
  EXPECT_FALSE(unsupported.isEchoCancellationAvailable());
  EXPECT_EQ(unsupported.echoFrameSize(), 0);
}

// Blocks mixed while no microphone data can be read: untouched (not even clipped),
// or silenced when muted.
struct NoMicCase {
  const char* name;
  bool feedThenStop;  // microphone delivered, then stopped
  bool stale;         // microphone delivered, read far beyond its end
  bool mute;
};

class MixerNoMic : public MixerTest, public ::testing::WithParamInterface<NoMicCase> {};

TEST_P(MixerNoMic, PassesThroughOrSilences) {
  const NoMicCase& c = GetParam();
  double t = 2.0;
  if (c.feedThenStop || c.stale) {
    addRamp(4800, 1.0);  // covers [1.0, 1.1)
    mixSilence(480, 1.1);
    if (c.feedThenStop) mixer.micStopped();
    // Wanted time 2.0 - 0.05 lies 0.85 s after the last sample: stale.
  }
  const std::vector<float> input = {1.5f, -2.0f, 0.25f, -0.0f, 0.75f, -1.25f};
  std::vector<float> block = input;
  mixer.mix(block.data(), 3, 2, true, t, kRate, c.mute);
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (c.mute)
      EXPECT_EQ(block[i], 0.0f) << i;
    else
      EXPECT_EQ(std::memcmp(&block[i], &input[i], sizeof(float)), 0) << i;
  }
  const auto tl = mixer.timeline();
  EXPECT_FALSE(tl.readEnd.has_value());
  EXPECT_EQ(tl.micDelay, kInitialDelay);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerNoMic,
                         ::testing::Values(NoMicCase{"Empty", false, false, false},
                                           NoMicCase{"EmptyMuted", false, false, true},
                                           NoMicCase{"Stopped", true, false, false},
                                           NoMicCase{"StoppedMuted", true, false, true},
                                           NoMicCase{"Stale", false, true, false},
                                           NoMicCase{"StaleMuted", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerTest, StaleReadRestoresInitialDelayAfterGrowth) {
  addRamp(4800, 0.0);
  mixSilence(1024, 0.15);  // underrun: delay grows
  ASSERT_GT(mixer.timeline().micDelay, kInitialDelay);
  // 0.9 - delay lies more than 0.5 s after the end of the data (0.1).
  std::vector<float> block = {0.5f};
  mixer.mix(block.data(), 1, 1, true, 0.9, kRate, false);
  EXPECT_EQ(block[0], 0.5f);
  EXPECT_EQ(mixer.timeline().micDelay, kInitialDelay);
  EXPECT_FALSE(mixer.timeline().readEnd.has_value());
}

TEST_F(MixerTest, BurstsAheadOfTheSystemAreReadContiguouslyAndOnce) {
  // Microphone: 10 ms bursts from host time 0; position p is recorded at p / 48000 s.
  // System: 1024-frame stereo blocks from 0.5 s, always more than 50 ms behind.
  double nextBurst = 0.0;
  for (int m = 0; m < 40; ++m) {
    const double t = 0.5 + m * 1024 / kRate;
    while (nextBurst < t + 0.1) {
      addRamp(480, nextBurst);
      nextBurst += 0.01;
    }
    std::vector<float> block(2048, 0.0f);
    mixer.mix(block.data(), 1024, 2, true, t, kRate, false);
    // First block starts at the position recorded at 0.5 - 0.05 = 0.45 s.
    const std::int64_t start = 21600 + m * 1024;
    for (int k = 0; k < 1024; ++k) {
      ASSERT_EQ(block[2 * k], rampValue(start + k)) << "block " << m << " frame " << k;
      ASSERT_EQ(block[2 * k + 1], rampValue(start + k)) << "block " << m << " frame " << k;
    }
  }
  const auto stats = mixer.currentStats();
  EXPECT_EQ(stats.resyncs, 0);
  EXPECT_EQ(stats.underruns, 0);
  EXPECT_EQ(stats.micDelayMs, 50);
}

TEST_F(MixerTest, DriftWithinToleranceIsAbsorbedBeyondItResyncs) {
  addRamp(48000 / 2, 0.0);  // [0, 0.5)
  mixSilence(480, 0.2);     // reads from 0.15 s = position 7200
  ASSERT_EQ(mixer.timeline().readEnd, 7680);
  // Next block 96 samples (2 ms) late: absorbed, read continues at 7680.
  auto b = mixSilence(480, 0.21 + 96 / kRate);
  EXPECT_EQ(b[0], rampValue(7680));
  EXPECT_EQ(mixer.currentStats().resyncs, 0);
  // 97 samples further than expected: jump.
  b = mixSilence(480, 0.22 + 97 / kRate);
  EXPECT_EQ(b[0], rampValue(8160 + 97));
  EXPECT_EQ(mixer.currentStats().resyncs, 1);
}

struct GapCase {
  const char* name;
  std::int64_t gap;  // samples between the end of the first burst and the second
  bool stall;
};

class MixerGap : public MixerTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(MixerGap, InsertsSilenceOnlyBeyondTwentyMilliseconds) {
  const GapCase& c = GetParam();
  addRamp(480, 1.0);
  const double second = 1.0 + (480 + c.gap) / kRate;
  std::vector<float> burst(480, 0.5f);
  mixer.addMicSamples(burst.data(), 480, second);
  const auto tl = mixer.timeline();
  EXPECT_DOUBLE_EQ(tl.writeEndTime, second + 0.01);
  if (c.stall) {
    EXPECT_EQ(tl.writeIndex, 480 + c.gap + 480);
    ASSERT_TRUE(tl.stallSilence.has_value());
    EXPECT_EQ(*tl.stallSilence, (RealtimeAudioMixer::PositionRange{480, 480 + c.gap}));
  } else {
    EXPECT_EQ(tl.writeIndex, 960);
    EXPECT_FALSE(tl.stallSilence.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerGap,
                         ::testing::Values(GapCase{"Contiguous", 0, false},
                                           GapCase{"Early", -300, false},
                                           GapCase{"Exactly960", 960, false},
                                           GapCase{"Just961", 961, true},
                                           GapCase{"Long", 4800, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MixerSmallRing, GapLongerThanTheRingClearsItAndAdvancesByTheWholeGap) {
  RealtimeAudioMixer mixer(kRate, 1000, kInitialDelay, false);
  std::vector<float> ones(1000, 1.0f);
  mixer.addMicSamples(ones.data(), 1000, 0.0);
  std::vector<float> tail = {0.25f, 0.5f};
  mixer.addMicSamples(tail.data(), 2, (1000 + 1500) / kRate);
  const auto tl = mixer.timeline();
  EXPECT_EQ(tl.writeIndex, 1000 + 1500 + 2);
  EXPECT_EQ(*tl.stallSilence, (RealtimeAudioMixer::PositionRange{1000, 2500}));
  // Everything still in the ring: 998 zeros, then the new burst.
  std::vector<float> block(1000, 0.0f);
  // Host time chosen so that the read ends exactly at the last written sample.
  const double endTime = 2502 / kRate;
  mixer.mix(block.data(), 1000, 1, true, endTime - 1000 / kRate + kInitialDelay, kRate, false);
  for (int i = 0; i < 998; ++i) ASSERT_EQ(block[i], 0.0f) << i;
  EXPECT_EQ(block[998], 0.25f);
  EXPECT_EQ(block[999], 0.5f);
}

TEST(MixerSmallRing, BurstLongerThanTheRingKeepsItsEnd) {
  RealtimeAudioMixer mixer(kRate, 100, kInitialDelay, false);
  auto samples = ramp(0, 250);
  mixer.addMicSamples(samples.data(), 250, 0.0);
  std::vector<float> block(100, 0.0f);
  mixer.mix(block.data(), 100, 1, true, 150 / kRate + kInitialDelay, kRate, false);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], rampValue(150 + i)) << i;
}

TEST_F(MixerTest, ReadInsideStallSilenceSkipsToTheFirstSampleAfterIt) {
  addRamp(4800, 0.0);  // [0, 0.1), positions 0..4799
  // Starved read: the delay grows to 0.23 s.
  mixSilence(480, 0.3);
  auto tl = mixer.timeline();
  ASSERT_DOUBLE_EQ(tl.micDelay, 0.23);
  ASSERT_EQ(tl.readEnd, 3840);
  // The microphone resumes 30 ms late: 1440 samples of silence [4800, 6240).
  std::vector<float> resumed = ramp(100000, 4800);
  mixer.addMicSamples(resumed.data(), 4800, 0.13);
  ASSERT_EQ(*mixer.timeline().stallSilence, (RealtimeAudioMixer::PositionRange{4800, 6240}));

  EXPECT_EQ(mixSilence(480, 0.31), ramp(3840, 480));
  EXPECT_EQ(mixSilence(480, 0.32), ramp(4320, 480));
  // This read would start at 4800, inside the silence: it skips to 6240, the first
  // sample of the resumed burst, and the delay shrinks to 0.33 - 0.13.
  EXPECT_EQ(mixSilence(480, 0.33), ramp(100000, 480));
  tl = mixer.timeline();
  EXPECT_NEAR(tl.micDelay, 0.20, 1e-12);
  EXPECT_FALSE(tl.stallSilence.has_value());
  EXPECT_EQ(tl.readEnd, 6240 + 480);
  const auto stats = mixer.currentStats();
  EXPECT_EQ(stats.underruns, 1);
  EXPECT_EQ(stats.resyncs, 2);
  EXPECT_EQ(stats.micDelayMs, 200);
}

TEST_F(MixerTest, StallSkipNeverGoesBelowTheInitialDelay) {
  addRamp(4800, 0.0);
  std::vector<float> resumed(4800, 0.5f);
  mixer.addMicSamples(resumed.data(), 4800, 0.2);  // silence [4800, 14400)
  // Wanted time 0.15 s = position 7200, in the silence. Skipping to 14400 would need a
  // delay of 0, so the delay stays 0.05 and the read stays silent.
  EXPECT_EQ(mixSilence(480, 0.2), std::vector<float>(480, 0.0f));
  const auto tl = mixer.timeline();
  EXPECT_EQ(tl.micDelay, kInitialDelay);
  EXPECT_TRUE(tl.stallSilence.has_value());
  EXPECT_EQ(mixer.currentStats().resyncs, 1);
}

TEST_F(MixerTest, StarvedReadsRaiseTheDelayUntilItsCeiling) {
  addRamp(4800, 0.0);  // data ends at 0.1 s
  double t = 0.15;
  std::vector<double> delays;
  std::int64_t lastUnderruns = 0;
  for (int m = 0; m < 14; ++m, t += 1024 / kRate) {
    mixSilence(1024, t);
    const auto tl = mixer.timeline();
    const auto stats = mixer.currentStats();
    if (!delays.empty() && delays.back() >= 0.25) {
      // At the ceiling: shortfalls stay silent and are not counted.
      EXPECT_EQ(tl.micDelay, 0.25);
      EXPECT_EQ(stats.underruns, lastUnderruns);
    } else {
      EXPECT_EQ(stats.underruns, lastUnderruns + 1) << m;
    }
    EXPECT_EQ(stats.resyncs, stats.underruns);
    lastUnderruns = stats.underruns;
    delays.push_back(tl.micDelay);
  }
  // First read wants 0.1 s = position 4800: short by the whole block, plus 20 ms.
  EXPECT_DOUBLE_EQ(delays[0], 0.05 + 1024 / kRate + 0.02);
  // Later reads are short by 64 samples each time.
  EXPECT_DOUBLE_EQ(delays[1], delays[0] + 64 / kRate + 0.02);
  EXPECT_EQ(delays.back(), 0.25);
  EXPECT_EQ(lastUnderruns, 9);
  EXPECT_EQ(mixer.currentStats().micDelayMs, 250);
}

TEST_F(MixerTest, JumpBackInTimeNeverReplaysSamples) {
  addRamp(24000, 0.0);
  EXPECT_EQ(mixSilence(1024, 0.3), ramp(12000, 1024));
  // Half a block earlier: all of it was mixed already.
  EXPECT_EQ(mixSilence(1024, 0.3 - 512 / kRate), std::vector<float>(1024, 0.0f));
  // Overlapping the end: only the new part is heard.
  auto b = mixSilence(1024, 0.3 + 512 / kRate);
  for (int k = 0; k < 1024; ++k) EXPECT_EQ(b[k], k < 512 ? 0.0f : rampValue(12512 + k)) << k;
  EXPECT_EQ(mixer.timeline().consumedEnd, 12512 + 1024);
}

// Layout, mute and clipping: the same mono microphone goes into every channel.
struct LayoutCase {
  const char* name;
  int channels;
  bool interleaved;
  bool mute;
};

class MixerLayout : public MixerTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(MixerLayout, AddsTheMicrophoneToEveryChannelAndClips) {
  const LayoutCase& c = GetParam();
  const int frames = 600;
  addRamp(48000 / 2, 0.0);
  // System sample (f, c): alternating sign, growing with the channel, some of it
  // pushed past full scale by the microphone.
  auto systemValue = [](int f, int ch) { return (f % 2 ? 1.0f : -1.0f) * 0.375f * (ch + 1); };
  std::vector<float> block(static_cast<std::size_t>(frames * c.channels));
  for (int f = 0; f < frames; ++f)
    for (int ch = 0; ch < c.channels; ++ch)
      block[c.interleaved ? f * c.channels + ch : ch * frames + f] = systemValue(f, ch);
  mixer.mix(block.data(), frames, c.channels, c.interleaved, 0.3, kRate, c.mute);
  for (int f = 0; f < frames; ++f) {
    for (int ch = 0; ch < c.channels; ++ch) {
      const float mic = rampValue(12000 + f);
      float expected = (c.mute ? 0.0f : systemValue(f, ch)) + mic;
      expected = std::fmin(1.0f, std::fmax(-1.0f, expected));
      ASSERT_EQ(block[c.interleaved ? f * c.channels + ch : ch * frames + f], expected)
          << "frame " << f << " channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerLayout,
                         ::testing::Values(LayoutCase{"Mono", 1, true, false},
                                           LayoutCase{"StereoInterleaved", 2, true, false},
                                           LayoutCase{"StereoPlanar", 2, false, false},
                                           LayoutCase{"ThreeInterleaved", 3, true, false},
                                           LayoutCase{"ThreePlanar", 3, false, false},
                                           LayoutCase{"StereoInterleavedMuted", 2, true, true},
                                           LayoutCase{"StereoPlanarMuted", 2, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerTest, BlockLongerThanAnySeenBeforeIsMixedWhole) {
  addRamp(24000, 0.0);
  EXPECT_EQ(mixSilence(6000, 0.3), ramp(12000, 6000));
  EXPECT_EQ(mixSilence(6000, 0.3 + 6000 / kRate), ramp(18000, 6000));
}

TEST_F(MixerTest, UnusableBlocksAndBurstsAreIgnored) {
  std::vector<float> burst(480, 0.5f);
  mixer.addMicSamples(burst.data(), 480, NAN);
  mixer.addMicSamples(nullptr, 480, 1.0);
  mixer.addMicSamples(burst.data(), 0, 1.0);
  EXPECT_EQ(mixer.timeline().writeIndex, 0);
  mixer.addMicSamples(burst.data(), 480, 1.0);
  std::vector<float> block = {2.0f, 2.0f};
  mixer.mix(block.data(), 1, 2, true, INFINITY, kRate, true);
  mixer.mix(block.data(), 1, 0, true, 1.06, kRate, true);
  mixer.mix(block.data(), 0, 2, true, 1.06, kRate, true);
  EXPECT_EQ(block, (std::vector<float>{2.0f, 2.0f}));
  EXPECT_FALSE(mixer.timeline().readEnd.has_value());
}

TEST(MixerStats, ResetRestoresInitialFiguresAndKeepsWorking) {
  for (bool aec : {false, true}) {
    RealtimeAudioMixer mixer(kRate, kCapacity, kInitialDelay, aec);
    std::vector<float> burst(4800, 0.25f);
    mixer.addMicSamples(burst.data(), 4800, 0.0);
    std::vector<float> block(2048, 0.0f);
    mixer.mix(block.data(), 1024, 2, true, 0.3, kRate, false);
    ASSERT_GT(mixer.currentStats().underruns, 0);
    mixer.reset();
    const auto stats = mixer.currentStats();
    EXPECT_EQ(stats.micDelayMs, 50);
    EXPECT_EQ(stats.underruns, 0);
    EXPECT_EQ(stats.resyncs, 0);
    EXPECT_EQ(stats.echoDelayMs, -1);
    EXPECT_TRUE(std::isnan(stats.erleDb));
    const auto tl = mixer.timeline();
    EXPECT_EQ(tl.writeIndex, 0);
    EXPECT_EQ(tl.consumedEnd, 0);
    // A new timeline starts from position 0 again (with echo cancellation the
    // microphone is filed as much earlier as the canceller stream delays it).
    mixer.addMicSamples(burst.data(), 4800, 5.0);
    std::vector<float> one = {0.0f};
    mixer.mix(&one[0], 1, 1, true, 5.06, kRate, false);
    if (aec) {
      orvo_aec* probe = orvo_aec_create(48000, 1, 1);
      EXPECT_EQ(mixer.timeline().readEnd, 481 + 480 + echoCancellerLatency(probe));
      orvo_aec_destroy(probe);
    } else {
      EXPECT_EQ(mixer.timeline().readEnd, 481);
      EXPECT_EQ(one[0], 0.25f);
    }
  }
}

TEST(MixerStats, MicStoppedKeepsCounters) {
  RealtimeAudioMixer mixer(kRate, kCapacity, kInitialDelay, false);
  std::vector<float> burst(4800, 0.25f);
  mixer.addMicSamples(burst.data(), 4800, 0.0);
  std::vector<float> block(1024, 0.0f);
  mixer.mix(block.data(), 1024, 1, true, 0.3, kRate, false);
  const auto before = mixer.currentStats();
  mixer.micStopped();
  const auto after = mixer.currentStats();
  EXPECT_EQ(after.underruns, before.underruns);
  EXPECT_EQ(after.resyncs, before.resyncs);
  EXPECT_EQ(after.micDelayMs, 50);
  EXPECT_EQ(mixer.timeline().writeIndex, 0);
}

// The echo-cancelled path, checked bit for bit against a second canceller fed by
// hand the way the mixer must feed it: one continuous stream of 480-frame frames
// across 1024-frame blocks (the mean of left and right as render, the microphone as
// capture), started by the microphone just before the first read against a silent
// far end. Every output sample comes out of the canceller, none is mixed plain, and
// each is the microphone recorded 50 ms before its system frame.
TEST(MixerEchoCancellation, EveryMicrophoneSampleGoesThroughTheCancellerInContinuousFrames) {
  RealtimeAudioMixer mixer(kRate, kCapacity, kInitialDelay, true);
  ASSERT_TRUE(mixer.isEchoCancellationAvailable());
  orvo_aec* reference = orvo_aec_create(48000, 1, 1);
  ASSERT_NE(reference, nullptr);
  // The stream hands a sample out one frame plus the canceller's latency after it
  // went in; a new alignment starts with enough frames to flush the canceller.
  const int latency = echoCancellerLatency(reference);
  const int primer = 480 * (1 + (latency + 479) / 480);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  std::vector<float> mic(48000);
  for (auto& v : mic) v = noise(rng);
  // 0.5 s of microphone, recorded from host time 0: position p at p / 48000 s.
  mixer.addMicSamples(mic.data(), 24000, 0.0);
  constexpr int kBlocks = 16, kFrames = kBlocks * 1024;
  std::vector<float> system(2 * kFrames);
  for (int k = 0; k < kFrames; ++k) {
    system[2 * k] = noise(rng);
    system[2 * k + 1] = 0.5f * noise(rng);
  }

  // Output sample g of the blocks (host time 0.1 + g / 48000) must carry the
  // microphone recorded 50 ms earlier, position 2400 + g; so the stream starts at
  // 2400 + 480 + latency, and the frames before it prime the canceller.
  const int start = 2400 + 480 + latency;
  std::vector<float> expected(kFrames + 480);
  {
    std::vector<float> render(480, 0.0f), capture(480);
    const float* r[1] = {render.data()};
    float* c[1] = {capture.data()};
    for (int p = start - primer; p < start; p += 480) {
      std::copy_n(mic.begin() + p, 480, capture.begin());
      ASSERT_EQ(orvo_aec_analyze_render(reference, r), 0);
      ASSERT_EQ(orvo_aec_process_capture(reference, c), 0);
    }
    std::copy(capture.begin(), capture.end(), expected.begin());
    for (int j = 0; 480 * (j + 1) < kFrames; ++j) {
      for (int k = 0; k < 480; ++k)
        render[k] = (system[2 * (480 * j + k)] + system[2 * (480 * j + k) + 1]) * 0.5f;
      std::copy_n(mic.begin() + start + 480 * j, 480, capture.begin());
      ASSERT_EQ(orvo_aec_analyze_render(reference, r), 0);
      ASSERT_EQ(orvo_aec_process_capture(reference, c), 0);
      std::copy(capture.begin(), capture.end(), expected.begin() + 480 * (j + 1));
    }
  }

  std::int64_t cancelled = 0;
  for (int m = 0; m < kBlocks; ++m) {
    std::vector<float> block(system.begin() + 2048 * m, system.begin() + 2048 * (m + 1));
    mixer.mix(block.data(), 1024, 2, true, 0.1 + m * 1024 / kRate, kRate, false);
    for (int k = 0; k < 1024; ++k) {
      const int g = 1024 * m + k;
      if (expected[g] != mic[2400 + g]) ++cancelled;
      for (int ch = 0; ch < 2; ++ch) {
        const float want = std::fmin(1.0f, std::fmax(-1.0f, system[2 * g + ch] + expected[g]));
        ASSERT_EQ(block[2 * k + ch], want) << "block " << m << " frame " << k << " channel " << ch;
      }
    }
  }
  // The canceller (at least its high-pass filter) really changed the microphone.
  EXPECT_GT(cancelled, kFrames / 2);
  orvo_aec_destroy(reference);
}

TEST(MixerEchoCancellation, OtherSystemRateIsMixedPlainWithoutConversion) {
  RealtimeAudioMixer mixer(kRate, kCapacity, kInitialDelay, true);
  auto mic = ramp(0, 24000);
  mixer.addMicSamples(mic.data(), 24000, 0.0);
  std::vector<float> block(2048, 0.125f);
  mixer.mix(block.data(), 1024, 2, true, 0.3, 44100.0, false);
  for (int k = 0; k < 1024; ++k) {
    ASSERT_EQ(block[2 * k], 0.125f + rampValue(12000 + k)) << k;
    ASSERT_EQ(block[2 * k + 1], 0.125f + rampValue(12000 + k)) << k;
  }
}

// The microphone tap and the capture queue hammer one mixer. Every microphone sample
// carries its own position (scaled by 2^-21 to stay below full scale), the system is silent and there is no echo canceller, so
// the output is exactly the samples mixed: none may appear twice, and every one that
// appears must be a written one.
TEST(MixerConcurrency, TapAgainstCaptureQueue) {
  RealtimeAudioMixer mixer(kRate, kCapacity, kInitialDelay, false);
  constexpr int kBursts = 3000;  // 30 s of microphone in 10 ms bursts
  std::atomic<int> burstsWritten{0};
  std::atomic<bool> done{false};
  std::atomic<double> systemTime{0.0};

  std::thread tap([&] {
    std::vector<float> burst(480);
    for (int b = 0; b < kBursts; ++b) {
      // Stay within the ring: at most 0.2 s ahead of the capture queue.
      while (b * 0.01 > systemTime.load() + 0.2) std::this_thread::yield();
      for (int i = 0; i < 480; ++i) burst[i] = static_cast<float>(1 + b * 480 + i) * 0x1p-21f;
      mixer.addMicSamples(burst.data(), 480, b * 0.01);
      burstsWritten.store(b + 1, std::memory_order_release);
      if (b % 7 == 0) std::this_thread::yield();
    }
    done.store(true);
  });

  std::vector<float> heard;
  heard.reserve(kBursts * 480);
  std::vector<float> block(2048);
  int blocks = 0;
  for (double t = 0.1;; t += 1024 / kRate) {
    // Keep the system clock within reach of the microphone, loosely: sometimes ahead
    // (underruns), mostly behind.
    while (!done.load() && burstsWritten.load(std::memory_order_acquire) * 0.01 < t - 0.04)
      std::this_thread::yield();
    if (done.load() && t > kBursts * 0.01) break;
    systemTime.store(t);
    std::fill(block.begin(), block.end(), 0.0f);
    mixer.mix(block.data(), 1024, 2, true, t, kRate, false);
    for (int k = 0; k < 1024; ++k) {
      ASSERT_EQ(block[2 * k], block[2 * k + 1]);
      if (block[2 * k] != 0.0f) heard.push_back(block[2 * k]);
    }
    if (++blocks % 50 == 0) (void)mixer.currentStats();
  }
  tap.join();

  std::set<float> unique(heard.begin(), heard.end());
  EXPECT_EQ(unique.size(), heard.size()) << "a microphone sample was mixed twice";
  for (float v : heard) {
    const double p = static_cast<double>(v) * 2097152.0;
    ASSERT_EQ(p, std::floor(p));
    ASSERT_GE(p, 1.0);
    ASSERT_LE(p, kBursts * 480.0);
  }
  // Most of the microphone made it into the mix.
  EXPECT_GT(heard.size(), static_cast<std::size_t>(kBursts * 480 / 2));
}

}  // namespace
}  // namespace orvo
