/*
 * Turns a block of samples into an RMS and a peak level in decibels and keeps the latest pair.
 * Measuring works on local data without the lock; only store() and levels() take it, so readers
 * wait for a short update, not for a whole block. Both entry points fall back to levels() when
 * there is nothing to measure.
 */
#include "orvo/audio_level_analyzer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvo {
namespace {

struct Moments {
  double sumSquares = 0.0;
  float peak = 0.0f;
};

// Vectorisable without reassociation: eight independent lanes, each accumulated in
// order, then folded. The sum of squares is kept in double so that long blocks keep
// their precision.
Moments measure(const float* __restrict x, std::int64_t n) {
  constexpr int kLanes = 8;
  double sum[kLanes] = {};
  float peak[kLanes] = {};
  // With n = 19, whole is 16: two rounds fill the lanes and the last three samples go to lane 0.
  const std::int64_t whole = n - n % kLanes;
  for (std::int64_t i = 0; i < whole; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) {
      const float v = x[i + j];
      sum[j] += static_cast<double>(v) * static_cast<double>(v);
      const float a = std::fabs(v);
      peak[j] = a > peak[j] ? a : peak[j];
    }
  }
  for (std::int64_t i = whole; i < n; ++i) {
    const float v = x[i];
    sum[0] += static_cast<double>(v) * static_cast<double>(v);
    const float a = std::fabs(v);
    peak[0] = a > peak[0] ? a : peak[0];
  }
  Moments m;
  for (int j = 0; j < kLanes; ++j) {
    m.sumSquares += sum[j];
    m.peak = peak[j] > m.peak ? peak[j] : m.peak;
  }
  return m;
}

// Copies each sample out with memcpy, because reading a float through a misaligned pointer is
// undefined behaviour.
Moments measureUnaligned(const unsigned char* bytes, std::int64_t n) {
  Moments m;
  for (std::int64_t i = 0; i < n; ++i) {
    float v;
    std::memcpy(&v, bytes + i * 4, sizeof v);
    m.sumSquares += static_cast<double>(v) * static_cast<double>(v);
    const float a = std::fabs(v);
    m.peak = a > m.peak ? a : m.peak;
  }
  return m;
}

}  // namespace

float AudioLevelAnalyzer::toDecibels(float value) {
  // The floor keeps log10 away from zero: silence gives 20 * -5 = -100 dB. NaN fails the
  // comparison and gets the floor too.
  const float floor = 0.00001f;
  return 20.0f * std::log10(value > floor ? value : floor);
}

// Needs count > 0, which both callers check before dividing here.
AudioLevels AudioLevelAnalyzer::store(double sumSquares, float peak, std::int64_t count) {
  const float rms = static_cast<float>(std::sqrt(sumSquares / static_cast<double>(count)));
  MutexLock guard(lock_);
  values_.rms = toDecibels(rms);
  values_.peak = toDecibels(peak);
  // Copied while the lock is held, so the caller gets its own pair even if another thread stores
  // next.
  return values_;
}

AudioLevels AudioLevelAnalyzer::analyzeFloats(const float* samples, std::int64_t count) {
  if (samples == nullptr || count <= 0) return levels();
  const Moments m = measure(samples, count);
  return store(m.sumSquares, m.peak, count);
}

AudioLevels AudioLevelAnalyzer::analyzeBytes(const void* data, std::size_t length) {
  const std::int64_t count = static_cast<std::int64_t>(length / 4);
  if (data == nullptr || count <= 0) return levels();
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0)
    return analyzeFloats(static_cast<const float*>(data), count);
  const Moments m = measureUnaligned(static_cast<const unsigned char*>(data), count);
  return store(m.sumSquares, m.peak, count);
}

AudioLevels AudioLevelAnalyzer::levels() const {
  MutexLock guard(lock_);
  return values_;
}

}  // namespace orvo
