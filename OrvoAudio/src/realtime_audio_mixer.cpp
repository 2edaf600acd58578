#include "orvo/realtime_audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "echo_canceller_latency.h"
#include "orvo_aec.h"

namespace orvo {
namespace {

// The per-sample loops below are written so that GCC and Clang vectorise them:
// restrict-qualified pointers, unit or constant strides, no calls inside.

void fillZero(float* __restrict dst, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) dst[i] = 0.0f;
}

void clipUnit(float* __restrict data, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    const float v = data[i];
    data[i] = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  }
}

// Mean of the channels of frames [0, n) of a block starting at `sys` (already offset
// to the chunk's first frame).
void averageChannels(const float* __restrict sys, std::int64_t n, int channels,
                     std::int64_t chOffset, std::int64_t stride, float* __restrict out) {
  const float scale = 1.0f / static_cast<float>(channels);
  if (channels == 2 && stride == 2) {
    for (std::int64_t k = 0; k < n; ++k) out[k] = (sys[2 * k] + sys[2 * k + 1]) * scale;
    return;
  }
  if (stride == 1) {
    for (std::int64_t k = 0; k < n; ++k) out[k] = sys[k];
    for (int c = 1; c < channels; ++c) {
      const float* __restrict ch = sys + c * chOffset;
      for (std::int64_t k = 0; k < n; ++k) out[k] += ch[k];
    }
  } else {
    for (std::int64_t k = 0; k < n; ++k) {
      float sum = sys[k * stride];
      for (int c = 1; c < channels; ++c) sum += sys[k * stride + c];
      out[k] = sum;
    }
  }
  for (std::int64_t k = 0; k < n; ++k) out[k] *= scale;
}

// Adds the mono `mic` to frames [0, n) of every channel; with `mute` the channel's
// own signal is dropped first.
void addToChannels(float* __restrict sys, std::int64_t n, int channels, std::int64_t chOffset,
                   std::int64_t stride, const float* __restrict mic, bool mute) {
  if (channels == 2 && stride == 2) {
    if (mute) {
      for (std::int64_t k = 0; k < n; ++k) {
        sys[2 * k] = 0.0f + mic[k];
        sys[2 * k + 1] = 0.0f + mic[k];
      }
    } else {
      for (std::int64_t k = 0; k < n; ++k) {
        sys[2 * k] += mic[k];
        sys[2 * k + 1] += mic[k];
      }
    }
    return;
  }
  for (int c = 0; c < channels; ++c) {
    float* __restrict ch = sys + c * chOffset;
    if (stride == 1) {
      if (mute) fillZero(ch, n);
      for (std::int64_t k = 0; k < n; ++k) ch[k] += mic[k];
    } else {
      if (mute)
        for (std::int64_t k = 0; k < n; ++k) ch[k * stride] = 0.0f;
      for (std::int64_t k = 0; k < n; ++k) ch[k * stride] += mic[k];
    }
  }
}

double checkedRate(double sampleRate) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0.0)
    throw std::invalid_argument("RealtimeAudioMixer: sample rate must be finite and positive");
  return sampleRate;
}

std::int64_t checkedCapacity(std::int64_t capacity) {
  if (capacity < 1) throw std::invalid_argument("RealtimeAudioMixer: capacity must be at least 1");
  return capacity;
}

double checkedDelay(double delay) {
  if (!std::isfinite(delay))
    throw std::invalid_argument("RealtimeAudioMixer: initial microphone delay must be finite");
  return delay;
}

}  // namespace

void RealtimeAudioMixer::AecDeleter::operator()(orvo_aec* aec) const { orvo_aec_destroy(aec); }

RealtimeAudioMixer::RealtimeAudioMixer(double sampleRate, std::int64_t capacity,
                                       double initialMicDelay, bool echoCancellation)
    : sampleRate_(checkedRate(sampleRate)),
      capacity_(checkedCapacity(capacity)),
      initialMicDelay_(checkedDelay(initialMicDelay)),
      resyncTolerance_(static_cast<std::int64_t>(0.002 * sampleRate)),
      stallThreshold_(static_cast<std::int64_t>(0.02 * sampleRate)),
      micDelay_(initialMicDelay) {
  MutexLock guard(lock_);
  // A rate the bridge cannot take (or that does not fit its 32-bit argument) simply
  // means no echo cancellation.
  if (echoCancellation && sampleRate < 2147483648.0) {
    aec_.reset(orvo_aec_create(static_cast<std::int32_t>(sampleRate), 1, 1));
    if (aec_) aecFrames_ = orvo_aec_frame_size(aec_.get());
  }
  if (aecFrames_ > 0) {
    cancellerDelay_ = echoCancellerLatency(aec_.get());
    cancellerLatency_ = static_cast<double>(aecFrames_ + cancellerDelay_) / sampleRate_;
    primerFrames_ = 1 + (cancellerDelay_ + aecFrames_ - 1) / aecFrames_;
  }
  ring_.reset(new float[static_cast<std::size_t>(capacity_)]());
  const std::size_t aecScratch = static_cast<std::size_t>(std::max(aecFrames_, 1));
  renderFrame_.reset(new float[aecScratch]());
  captureFrame_.reset(new float[aecScratch]());
  cleanedFrame_.reset(new float[aecScratch]());
  primer_.reset(new float[static_cast<std::size_t>(std::max(primerFrames_ * aecFrames_, 1))]());
  bypass_.reset(new float[static_cast<std::size_t>(std::max(cancellerDelay_, 1))]());
  micBlockCapacity_ = 4096;
  micBlock_.reset(new float[static_cast<std::size_t>(micBlockCapacity_)]);
}

RealtimeAudioMixer::~RealtimeAudioMixer() = default;

bool RealtimeAudioMixer::isEchoCancellationAvailable() const { return aecFrames_ > 0; }

std::int64_t RealtimeAudioMixer::positionAt(double time) const {
  return writeIndex_ - std::llround((writeEndTime_ - time) * sampleRate_);
}

void RealtimeAudioMixer::addMicSamples(const float* samples, std::int64_t count, double hostTime) {
  if (count <= 0) return;
  if (samples == nullptr || !std::isfinite(hostTime)) return;
  MutexLock guard(lock_);
  float* const ring = ring_.get();
  // Filed as early as the canceller stream makes it late.
  hostTime -= cancellerLatency_;

  const std::int64_t gap = std::llround((hostTime - writeEndTime_) * sampleRate_);
  if (writeIndex_ > 0 && gap > stallThreshold_) {
    // The microphone went quiet: keep the timeline honest with silence the reader
    // will later skip.
    const std::int64_t zeros = std::min(gap, capacity_);
    const std::int64_t at = writeIndex_ % capacity_;
    const std::int64_t first = std::min(zeros, capacity_ - at);
    fillZero(ring + at, first);
    fillZero(ring, zeros - first);
    stallSilence_ = PositionRange{writeIndex_, writeIndex_ + gap};
    writeIndex_ += gap;
  }

  // A burst longer than the ring leaves only its last `capacity` samples behind.
  const std::int64_t skip = count > capacity_ ? count - capacity_ : 0;
  const std::int64_t n = count - skip;
  const std::int64_t at = (writeIndex_ + skip) % capacity_;
  const std::int64_t first = std::min(n, capacity_ - at);
  std::memcpy(ring + at, samples + skip, static_cast<std::size_t>(first) * sizeof(float));
  std::memcpy(ring, samples + skip + first, static_cast<std::size_t>(n - first) * sizeof(float));
  writeIndex_ += count;
  writeEndTime_ = hostTime + static_cast<double>(count) / sampleRate_;
}

// Copies positions [from, from + count) of the ring to dst; overwritten, unwritten and
// already mixed positions read as silence.
void RealtimeAudioMixer::copyPositions(std::int64_t from, std::int64_t count, float* dst) const {
  fillZero(dst, count);
  const std::int64_t lowest = std::max({writeIndex_ - capacity_, consumedEnd_, std::int64_t{0}});
  const std::int64_t begin = std::max(from, lowest);
  const std::int64_t end = std::min(from + count, writeIndex_);
  if (begin >= end) return;
  const float* const ring = ring_.get();
  const std::int64_t n = end - begin;
  const std::int64_t at = begin % capacity_;
  const std::int64_t first = std::min(n, capacity_ - at);
  float* const out = dst + (begin - from);
  std::memcpy(out, ring + at, static_cast<std::size_t>(first) * sizeof(float));
  std::memcpy(out + first, ring, static_cast<std::size_t>(n - first) * sizeof(float));
}

// `before`, when given, also receives the `beforeCount` positions ahead of the read.
bool RealtimeAudioMixer::readMic(std::int64_t frames, double systemTime, float* before,
                                 std::int64_t beforeCount) {
  if (micBlockCapacity_ < frames) {
    micBlock_.reset(new float[static_cast<std::size_t>(frames)]);
    micBlockCapacity_ = frames;
  }
  float* const block = micBlock_.get();

  if (writeIndex_ == 0 || systemTime - micDelay_ > writeEndTime_ + kStaleAfter) {
    readEnd_.reset();
    micDelay_ = initialMicDelay_;
    return false;
  }

  std::int64_t start = positionAt(systemTime - micDelay_);

  if (readEnd_) {
    const std::int64_t drift = start - *readEnd_;
    if (drift >= -resyncTolerance_ && drift <= resyncTolerance_)
      start = *readEnd_;
    else
      ++resyncs_;
  }

  if (stallSilence_) {
    const PositionRange silence = *stallSilence_;
    if (start >= silence.upper) {
      stallSilence_.reset();
    } else if (start >= silence.lower) {
      // Skip the silence: read from the first sample after it, which shortens the
      // delay, but never below the initial delay.
      const double upperTime =
          writeEndTime_ - static_cast<double>(writeIndex_ - silence.upper) / sampleRate_;
      micDelay_ = std::max(initialMicDelay_, systemTime - upperTime);
      start = positionAt(systemTime - micDelay_);
      ++resyncs_;
      if (start >= silence.upper) stallSilence_.reset();
    }
  }

  if (start + frames > writeIndex_ && micDelay_ < kMaxMicDelay) {
    const double shortfall = static_cast<double>(start + frames - writeIndex_) / sampleRate_;
    micDelay_ = std::min(kMaxMicDelay, micDelay_ + shortfall + kDelayMargin);
    start = positionAt(systemTime - micDelay_);
    ++underruns_;
    ++resyncs_;
  }

  if (before != nullptr) copyPositions(start - beforeCount, beforeCount, before);
  copyPositions(start, frames, block);

  readEnd_ = start + frames;
  consumedEnd_ = std::max(consumedEnd_, std::min(writeIndex_, start + frames));
  return true;
}

// Runs the frame in captureFrame_ (its far end in renderFrame_) through the canceller
// in place; without `process`, through a plain delay as long as the canceller's.
// Return codes of the canceller are ignored.
void RealtimeAudioMixer::cancelFrame(bool process) {
  float* const capture = captureFrame_.get();
  if (process) {
    const float* const render[1] = {renderFrame_.get()};
    float* const captureChannels[1] = {capture};
    orvo_aec_analyze_render(aec_.get(), render);
    orvo_aec_process_capture(aec_.get(), captureChannels);
    return;
  }
  float* const bypass = bypass_.get();
  for (int i = 0; i < aecFrames_ && cancellerDelay_ > 0; ++i) {
    std::swap(capture[i], bypass[bypassAt_]);
    if (++bypassAt_ == cancellerDelay_) bypassAt_ = 0;
  }
}

// Starts the canceller's stream on a new read alignment with the microphone just
// before the read (in primer_), against a silent far end: what the canceller still
// held from before is flushed, and the block's first frame of output is the
// microphone right before it rather than silence.
void RealtimeAudioMixer::primeCanceller(bool process) {
  for (int p = 0; p < primerFrames_; ++p) {
    fillZero(renderFrame_.get(), aecFrames_);
    std::memcpy(captureFrame_.get(), primer_.get() + static_cast<std::ptrdiff_t>(p) * aecFrames_,
                static_cast<std::size_t>(aecFrames_) * sizeof(float));
    cancelFrame(process);
  }
  std::swap(captureFrame_, cleanedFrame_);
  pending_ = 0;
}

// Feeds the block's far end (mean of its channels) and microphone (micBlock_) to the
// canceller in whole frames, and replaces micBlock_ with what comes out: the cancelled
// microphone from cancellerLatency_ earlier.
void RealtimeAudioMixer::runCanceller(const float* system, std::int64_t frames, int channels,
                                      std::int64_t chOffset, std::int64_t stride, bool process) {
  float* const mic = micBlock_.get();
  for (std::int64_t h = 0; h < frames;) {
    const std::int64_t n = std::min(frames - h, aecFrames_ - pending_);
    averageChannels(system + h * stride, n, channels, chOffset, stride, renderFrame_.get() + pending_);
    std::memcpy(captureFrame_.get() + pending_, mic + h, static_cast<std::size_t>(n) * sizeof(float));
    std::memcpy(mic + h, cleanedFrame_.get() + pending_, static_cast<std::size_t>(n) * sizeof(float));
    pending_ += n;
    h += n;
    if (pending_ == aecFrames_) {
      cancelFrame(process);
      std::swap(captureFrame_, cleanedFrame_);
      pending_ = 0;
    }
  }
}

void RealtimeAudioMixer::mix(float* system, std::int64_t frames, int channels, bool interleaved,
                             double hostTime, double systemSampleRate, bool muteSystem) {
  if (frames < 1) return;
  if (system == nullptr || channels < 1 || !std::isfinite(hostTime)) return;
  MutexLock guard(lock_);
  const std::int64_t chOffset = interleaved ? 1 : frames;
  const std::int64_t stride = interleaved ? channels : 1;
  const std::int64_t total = frames * channels;

  const bool newAlignment = !readEnd_.has_value();
  const bool useCanceller = aecFrames_ > 0;
  const bool prime = useCanceller && newAlignment;
  if (!readMic(frames, hostTime, prime ? primer_.get() : nullptr,
               static_cast<std::int64_t>(primerFrames_) * aecFrames_)) {
    if (muteSystem) fillZero(system, total);
    return;
  }

  if (useCanceller) {
    // A system block at another rate is mixed without cancellation, but as late as
    // every other, so the microphone keeps its place.
    const bool process = systemSampleRate == sampleRate_;
    if (newAlignment) primeCanceller(process);
    runCanceller(system, frames, channels, chOffset, stride, process);
  }
  addToChannels(system, frames, channels, chOffset, stride, micBlock_.get(), muteSystem);
  clipUnit(system, total);
}

RealtimeAudioMixer::Stats RealtimeAudioMixer::currentStats() const {
  MutexLock guard(lock_);
  Stats stats;
  stats.micDelayMs = std::llround(micDelay_ * 1000.0);
  stats.underruns = underruns_;
  stats.resyncs = resyncs_;
  if (aec_) {
    orvo_aec_stats aecStats;
    orvo_aec_get_stats(aec_.get(), &aecStats);
    stats.echoDelayMs = aecStats.delay_ms;
    stats.erleDb = aecStats.erle_db;
  }
  return stats;
}

RealtimeAudioMixer::Timeline RealtimeAudioMixer::timeline() const {
  MutexLock guard(lock_);
  return Timeline{writeIndex_, writeEndTime_, readEnd_, consumedEnd_, stallSilence_, micDelay_};
}

void RealtimeAudioMixer::forgetTimeline() {
  writeIndex_ = 0;
  writeEndTime_ = 0.0;
  readEnd_.reset();
  consumedEnd_ = 0;
  stallSilence_.reset();
  micDelay_ = initialMicDelay_;
}

void RealtimeAudioMixer::micStopped() {
  MutexLock guard(lock_);
  forgetTimeline();
}

void RealtimeAudioMixer::reset() {
  MutexLock guard(lock_);
  forgetTimeline();
  underruns_ = 0;
  resyncs_ = 0;
}

}  // namespace orvo
