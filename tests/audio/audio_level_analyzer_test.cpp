/*
 * Checks the level analyzer's RMS and peak, in decibels, against values worked out by hand. A
 * table of signals goes through one parameterized test, which feeds each block in as floats and
 * again as raw bytes and expects identical results. The other tests cover the stored levels, which
 * start at -60 dB and survive unusable input, and the floor of the decibel conversion.
 */
#include "orvo/audio_level_analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace orvo {
namespace {

struct LevelCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  std::vector<float> samples;
  float rms, peak;  // dB
};

// The RMS is amplitude / sqrt(2) only over whole periods, so n should be a multiple of 48. Sample
// 12 of each period lands on the crest, so the peak equals the amplitude: 0.5 gives -6.0206 dB
// peak and -9.0309 dB RMS.
std::vector<float> sine(int n, float amplitude) {
  std::vector<float> v(n);
  // Whole periods of 48 samples.
  for (int i = 0; i < n; ++i)
    v[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * i / 48.0));
  return v;
}

std::vector<float> interleavedStereo(int frames, float left, float right) {
  std::vector<float> v;
  for (int f = 0; f < frames; ++f) {
    v.push_back(left);
    v.push_back(right);
  }
  return v;
}

class LevelTable : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelTable, MeasuresRmsAndPeakInDecibels) {
  const LevelCase& c = GetParam();
  AudioLevelAnalyzer analyzer;
  const AudioLevels got = analyzer.analyzeFloats(c.samples.data(), static_cast<std::int64_t>(c.samples.size()));
  EXPECT_NEAR(got.rms, c.rms, 1e-3f);
  EXPECT_NEAR(got.peak, c.peak, 1e-3f);
  const AudioLevels stored = analyzer.levels();
  EXPECT_EQ(stored.rms, got.rms);
  EXPECT_EQ(stored.peak, got.peak);
  // The same block handed over as raw bytes, also misaligned, gives the same levels.
  std::vector<unsigned char> bytes(c.samples.size() * 4 + 1);
  std::memcpy(bytes.data() + 1, c.samples.data(), c.samples.size() * 4);
  // The 3 extra bytes don't complete another float and lie past the end of the vector, so the
  // sample count has to round down.
  const AudioLevels raw = analyzer.analyzeBytes(bytes.data() + 1, c.samples.size() * 4 + 3);
  EXPECT_EQ(raw.rms, got.rms);
  EXPECT_EQ(raw.peak, got.peak);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelTable,
    ::testing::Values(
        LevelCase{"Zeros", std::vector<float>(1024, 0.0f), -100.0f, -100.0f},
        LevelCase{"FullScaleSquare", interleavedStereo(512, 1.0f, -1.0f), 0.0f, 0.0f},
        LevelCase{"FullScaleSine", sine(4800, 1.0f), -3.0103f, 0.0f},
        LevelCase{"HalfScaleSine", sine(4800, 0.5f), -9.0309f, -6.0206f},
        // Both channels together: rms of {1, 0, 1, 0, ...}.
        LevelCase{"StereoOneSideSilent", interleavedStereo(480, 1.0f, 0.0f), -3.0103f, 0.0f},
        LevelCase{"OneSample", std::vector<float>{-0.1f}, -20.0f, -20.0f},
        // Below the floor of 0.00001: clamped to -100 dB.
        LevelCase{"BelowFloor", std::vector<float>(7, 1e-7f), -100.0f, -100.0f},
        // Odd length: exercises the tail after the vector lanes.
        LevelCase{"OddLengthPeakInTail", [] {
                    std::vector<float> v(19, 0.0f);
                    // Index 18 lies past the last full group of 2, 4, 8 or 16 samples. The one
                    // value gives an RMS of 0.5 / sqrt(19), about -18.8 dB.
                    v[18] = -0.5f;
                    return v;
                  }(),
                  20.0f * std::log10(0.5f / std::sqrt(19.0f)), -6.0206f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioLevelAnalyzer, StartsAtMinusSixtyAndKeepsValuesOnUnusableInput) {
  AudioLevelAnalyzer analyzer;
  EXPECT_EQ(analyzer.levels().rms, -60.0f);
  EXPECT_EQ(analyzer.levels().peak, -60.0f);
  const float half[2] = {0.5f, -0.5f};
  const AudioLevels measured = analyzer.analyzeFloats(half, 2);
  const float three[3] = {1, 1, 1};
  // All five calls run before the first comparison. The measured -6.02 dB differs from the initial
  // -60, the -100 floor and the 0 dB of the ones, so a reset or a stray measurement would show.
  for (const AudioLevels got : {analyzer.analyzeFloats(three, 0), analyzer.analyzeFloats(three, -3),
                                analyzer.analyzeFloats(nullptr, 3), analyzer.analyzeBytes(nullptr, 12),
                                analyzer.analyzeBytes(three, 3)}) {
    EXPECT_EQ(got.rms, measured.rms);
    EXPECT_EQ(got.peak, measured.peak);
  }
}

TEST(AudioLevelAnalyzer, DecibelFloorIsExactlyTheSameForZeroAndTheFloor) {
  EXPECT_EQ(AudioLevelAnalyzer::toDecibels(0.0f), AudioLevelAnalyzer::toDecibels(0.00001f));
  EXPECT_NEAR(AudioLevelAnalyzer::toDecibels(0.0f), -100.0f, 1e-4f);
  EXPECT_EQ(AudioLevelAnalyzer::toDecibels(1.0f), 0.0f);
}

}  // namespace
}  // namespace orvo
