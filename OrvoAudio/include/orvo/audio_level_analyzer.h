#pragma once
// Latest RMS and peak level of one audio source, in dB relative to full scale.

#include <cstddef>
#include <cstdint>

#include "orvo/thread_annotations.h"

namespace orvo {

struct AudioLevels {
  float rms = -60.0f;
  float peak = -60.0f;
};

class AudioLevelAnalyzer {
 public:
  // Audio threads. Measures `count` samples (all channels together, whatever the
  // layout), stores and returns the levels. count <= 0 or a null pointer returns the
  // stored levels unchanged. Never blocks beyond the brief store.
  AudioLevels analyzeFloats(const float* samples, std::int64_t count) ORVO_EXCLUDES(lock_);
  // Same over a raw data block read as consecutive 32-bit floats (length / 4 of
  // them); the block needs no particular alignment. A null block or one shorter
  // than one sample keeps the stored levels.
  AudioLevels analyzeBytes(const void* data, std::size_t length) ORVO_EXCLUDES(lock_);
  // Level timer: the stored pair.
  AudioLevels levels() const ORVO_EXCLUDES(lock_);

  // 20 * log10(max(v, 0.00001)) in 32-bit float arithmetic.
  static float toDecibels(float value);

 private:
  AudioLevels store(double sumSquares, float peak, std::int64_t count) ORVO_EXCLUDES(lock_);

  mutable Mutex lock_;
  AudioLevels values_ ORVO_GUARDED_BY(lock_);
};

}  // namespace orvo
