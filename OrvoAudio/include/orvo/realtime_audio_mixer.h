#pragma once
// Adds the microphone to system audio in real time: a ring of recent microphone
// samples indexed by absolute position, an adaptive delay mapping each system block
// to microphone positions, optional echo cancellation, mixing into every channel.
//
// With echo cancellation, every microphone sample goes through the canceller as part
// of a continuous stream of 10 ms frames, whatever the system block length: the part
// of a block that does not fill a frame waits for the next block. The microphone
// therefore leaves the canceller one frame (10 ms) plus the canceller's own latency
// (8 ms at 48 kHz) after it went in, and the mixer files each burst that much earlier
// on the host clock, so a system block at host time t still carries the microphone
// recorded at t - micDelay.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "orvo/thread_annotations.h"

struct orvo_aec;

namespace orvo {

class RealtimeAudioMixer {
 public:
  struct Stats {
    std::int64_t micDelayMs = 0;
    std::int64_t underruns = 0;
    std::int64_t resyncs = 0;
    std::int64_t echoDelayMs = -1;
    double erleDb = std::numeric_limits<double>::quiet_NaN();
  };

  // Half-open range of microphone positions [lower, upper).
  struct PositionRange {
    std::int64_t lower = 0;
    std::int64_t upper = 0;
    bool operator==(const PositionRange&) const = default;
  };

  // Snapshot of the microphone timeline and read alignment, for diagnostics.
  struct Timeline {
    std::int64_t writeIndex = 0;
    double writeEndTime = 0.0;
    std::optional<std::int64_t> readEnd;
    std::int64_t consumedEnd = 0;
    std::optional<PositionRange> stallSilence;
    double micDelay = 0.0;
  };

  // sampleRate: microphone rate in Hz (finite, > 0); capacity: ring length in
  // samples (>= 1); initialMicDelay: seconds (finite, >= 0). Throws
  // std::invalid_argument otherwise. When echoCancellation is true but the bridge
  // refuses the rate, the mixer works without it.
  RealtimeAudioMixer(double sampleRate, std::int64_t capacity, double initialMicDelay,
                     bool echoCancellation);
  ~RealtimeAudioMixer();
  RealtimeAudioMixer(const RealtimeAudioMixer&) = delete;
  RealtimeAudioMixer& operator=(const RealtimeAudioMixer&) = delete;

  // Microphone tap thread. `count` mono samples at sampleRate, hostTime = host
  // time (s) of the first one. Takes the lock briefly; never allocates. A burst with
  // a non-finite host time is dropped.
  void addMicSamples(const float* samples, std::int64_t count, double hostTime)
      ORVO_EXCLUDES(lock_);

  // Capture queue. Mixes the microphone into `system` in place: frames x channels
  // floats, interleaved (sample (f, c) at f * channels + c) or planar (at
  // c * frames + f). hostTime is the host time of frame 0. With muteSystem the
  // system signal is replaced by silence first. Allocates only when `frames` exceeds
  // every block seen before. A non-finite hostTime or channels < 1 leaves the buffer
  // untouched.
  void mix(float* system, std::int64_t frames, int channels, bool interleaved, double hostTime,
           double systemSampleRate, bool muteSystem) ORVO_EXCLUDES(lock_);

  Stats currentStats() const ORVO_EXCLUDES(lock_);
  Timeline timeline() const ORVO_EXCLUDES(lock_);
  // Forgets the microphone timeline; ring contents, counters and echo state are kept.
  void micStopped() ORVO_EXCLUDES(lock_);
  // micStopped() plus zeroed counters. The echo canceller is kept.
  void reset() ORVO_EXCLUDES(lock_);
  bool isEchoCancellationAvailable() const;

  double sampleRate() const { return sampleRate_; }
  std::int64_t capacity() const { return capacity_; }
  int echoFrameSize() const { return aecFrames_; }

 private:
  struct AecDeleter {
    void operator()(orvo_aec* aec) const;
  };

  bool readMic(std::int64_t frames, double systemTime, float* before, std::int64_t beforeCount)
      ORVO_REQUIRES(lock_);
  void copyPositions(std::int64_t from, std::int64_t count, float* dst) const ORVO_REQUIRES(lock_);
  void cancelFrame(bool process) ORVO_REQUIRES(lock_);
  void primeCanceller(bool process) ORVO_REQUIRES(lock_);
  void runCanceller(const float* system, std::int64_t frames, int channels, std::int64_t chOffset,
                    std::int64_t stride, bool process) ORVO_REQUIRES(lock_);
  std::int64_t positionAt(double time) const ORVO_REQUIRES(lock_);
  void forgetTimeline() ORVO_REQUIRES(lock_);

  mutable Mutex lock_;
  // Fixed at construction.
  const double sampleRate_;
  const std::int64_t capacity_;
  const double initialMicDelay_;
  const std::int64_t resyncTolerance_;
  const std::int64_t stallThreshold_;
  std::unique_ptr<orvo_aec, AecDeleter> aec_ ORVO_GUARDED_BY(lock_);
  int aecFrames_ = 0;
  // The canceller's own latency in samples, and how much later in all (seconds) the
  // microphone leaves the canceller stream than it went in; 0 without canceller.
  int cancellerDelay_ = 0;
  double cancellerLatency_ = 0.0;
  // Frames run through the canceller to start a new read alignment: enough that
  // the last one's output is made of them alone.
  int primerFrames_ = 0;

  std::unique_ptr<float[]> ring_ ORVO_GUARDED_BY(lock_);
  std::int64_t writeIndex_ ORVO_GUARDED_BY(lock_) = 0;
  double writeEndTime_ ORVO_GUARDED_BY(lock_) = 0.0;
  std::optional<std::int64_t> readEnd_ ORVO_GUARDED_BY(lock_);
  std::int64_t consumedEnd_ ORVO_GUARDED_BY(lock_) = 0;
  std::optional<PositionRange> stallSilence_ ORVO_GUARDED_BY(lock_);
  double micDelay_ ORVO_GUARDED_BY(lock_);
  // The canceller's frame being filled (far end and microphone, `pending_` samples
  // so far) and the previous frame after cancellation, handed out meanwhile.
  std::unique_ptr<float[]> renderFrame_ ORVO_GUARDED_BY(lock_);
  std::unique_ptr<float[]> captureFrame_ ORVO_GUARDED_BY(lock_);
  std::unique_ptr<float[]> cleanedFrame_ ORVO_GUARDED_BY(lock_);
  std::int64_t pending_ ORVO_GUARDED_BY(lock_) = 0;
  std::unique_ptr<float[]> primer_ ORVO_GUARDED_BY(lock_);
  // Blocks at another rate skip the canceller but not its latency: a plain delay of
  // cancellerDelay_ samples stands in for it.
  std::unique_ptr<float[]> bypass_ ORVO_GUARDED_BY(lock_);
  int bypassAt_ ORVO_GUARDED_BY(lock_) = 0;
  std::unique_ptr<float[]> micBlock_ ORVO_GUARDED_BY(lock_);
  std::int64_t micBlockCapacity_ ORVO_GUARDED_BY(lock_) = 0;
  std::int64_t underruns_ ORVO_GUARDED_BY(lock_) = 0;
  std::int64_t resyncs_ ORVO_GUARDED_BY(lock_) = 0;

  static constexpr double kMaxMicDelay = 0.25;
  static constexpr double kDelayMargin = 0.02;
  static constexpr double kStaleAfter = 0.5;
};

}  // namespace orvo
