// Cost of mixing one 1024-frame interleaved stereo block at 48 kHz, as a share of the
// block's real-time length (21.3 ms): the counter "realtime_pct" is CPU time per
// block divided by 1024 / 48000 s, in percent.

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "orvo/audio_level_analyzer.h"
#include "orvo/realtime_audio_mixer.h"

namespace {

constexpr int kFrames = 1024;
constexpr double kRate = 48000.0;
constexpr double kBlockSeconds = kFrames / kRate;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time spent in the timed loop per second of audio processed, in percent.
void setRealtimeShare(benchmark::State& state, double cpuSeconds) {
  const double audioSeconds = static_cast<double>(state.iterations()) * kBlockSeconds;
  state.counters["realtime_pct"] = audioSeconds > 0 ? 100.0 * cpuSeconds / audioSeconds : 0.0;
}

void BM_Mix(benchmark::State& state) {
  const bool aec = state.range(0) != 0;
  orvo::RealtimeAudioMixer mixer(kRate, 48000, 0.05, aec);
  if (aec && !mixer.isEchoCancellationAvailable()) {
    state.SkipWithError("echo cancellation unavailable");
    return;
  }
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  constexpr int kVariants = 16;
  std::vector<std::vector<float>> systemBlocks(kVariants, std::vector<float>(2 * kFrames));
  for (auto& b : systemBlocks)
    for (auto& v : b) v = noise(rng);
  std::vector<float> mic(kFrames);
  for (auto& v : mic) v = noise(rng);

  double micTime = 0.0;
  while (micTime < 0.15) {
    mixer.addMicSamples(mic.data(), kFrames, micTime);
    micTime += kBlockSeconds;
  }
  double t = 0.1;
  std::vector<float> block(2 * kFrames);
  std::size_t m = 0;
  const double cpuStart = threadCpuSeconds();
  for (auto _ : state) {
    mixer.addMicSamples(mic.data(), kFrames, micTime);
    micTime += kBlockSeconds;
    std::memcpy(block.data(), systemBlocks[m++ % kVariants].data(), block.size() * sizeof(float));
    mixer.mix(block.data(), kFrames, 2, true, t, kRate, false);
    benchmark::DoNotOptimize(block.data());
    t += kBlockSeconds;
  }
  setRealtimeShare(state, threadCpuSeconds() - cpuStart);
  const auto stats = mixer.currentStats();
  state.counters["underruns"] = static_cast<double>(stats.underruns);
}
BENCHMARK(BM_Mix)->ArgName("aec")->Arg(0)->Arg(1);

// Reference run beside the mix: the level meter over the same block, the other
// per-block work on the capture queue.
void BM_SystemLevel(benchmark::State& state) {
  orvo::AudioLevelAnalyzer analyzer;
  std::vector<float> block(2 * kFrames, 0.25f);
  const double cpuStart = threadCpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(analyzer.analyzeFloats(block.data(), 2 * kFrames));
  setRealtimeShare(state, threadCpuSeconds() - cpuStart);
}
BENCHMARK(BM_SystemLevel);

}  // namespace

BENCHMARK_MAIN();
