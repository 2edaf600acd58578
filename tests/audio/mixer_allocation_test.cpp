// Counts heap allocations made while the mixer runs in steady state. Lives in its
// own test binary because it replaces the global operator new, and, to see the C
// parts of the echo canceller too, glibc's malloc family.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "orvo/audio_level_analyzer.h"
#include "orvo/realtime_audio_mixer.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};  // operator new
std::atomic<long> mallocs{0};      // malloc, calloc, realloc

void* countedAlloc(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}

void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAlloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Scenario {
  bool echoCancellation;
  bool interleaved;
};

TEST(MixerAllocations, NoneInSteadyState) {
  for (const Scenario s : {Scenario{true, true}, Scenario{true, false}, Scenario{false, true}}) {
    SCOPED_TRACE(testing::Message() << "aec " << s.echoCancellation << " interleaved " << s.interleaved);
    orvo::RealtimeAudioMixer mixer(48000.0, 48000, 0.05, s.echoCancellation);
    orvo::AudioLevelAnalyzer systemLevels, micLevels;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    std::vector<float> burst(441), block(2048);
    double micTime = 0.0;
    auto run = [&](int blocks, int firstBlock) {
      for (int m = firstBlock; m < firstBlock + blocks; ++m) {
        const double t = 0.1 + m * 1024 / 48000.0;
        while (micTime < t + 0.02) {  // irregular bursts, as from a converter
          for (auto& v : burst) v = noise(rng);
          mixer.addMicSamples(burst.data(), 441, micTime);
          micLevels.analyzeFloats(burst.data(), 441);
          micTime += 441 / 48000.0;
        }
        for (auto& v : block) v = noise(rng);
        systemLevels.analyzeFloats(block.data(), 2048);
        mixer.mix(block.data(), 1024, 2, s.interleaved, t, 48000.0, m % 10 == 0);
        if (m % 100 == 0) (void)mixer.currentStats();
      }
    };
    run(200, 0);  // warm-up: the canceller sets itself up on its first frames
    allocations = 0;
    mallocs = 0;
    counting = true;
    run(1000, 200);
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(mallocs.load(), 0);
    // A block larger than any before is the one allowed growth, and it is counted.
    std::vector<float> big(2 * 8192, 0.0f);
    allocations = 0;
    counting = true;
    mixer.mix(big.data(), 8192, 2, true, 100.0, 48000.0, false);
    mixer.mix(big.data(), 8192, 2, true, 100.0 + 8192 / 48000.0, 48000.0, false);
    counting = false;
    EXPECT_EQ(allocations.load(), 1);
  }
}

}  // namespace
