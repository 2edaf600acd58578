// Echo cancellation bridge over webrtc-audio-processing 0.3 (Debian 12).
//
// Everything that depends on the library version lives in this file; a newer
// library is supported by replacing it, the C interface in orvo_aec.h stays.
//
// What 0.3 offers and how it is used:
// - Echo canceller (the classic AEC) with its extended filter (128 ms). Its own
//   delay-agnostic mode starts correcting the echo path only after 15 s, and the
//   constant stream delay it insists on suits one band of paths only; so the bridge
//   finds the echo path itself (EchoDelayEstimator over the signals the caller
//   passes) and lines the far end up by delaying it in whole frames before the
//   library sees it. The library is always told the same stream delay, so it never
//   moves its own far-end buffer, which it would do slowly and only below 500 ms.
// - High-pass filter on; noise suppression, gain control (both), level estimation,
//   voice detection, beamforming and intelligibility enhancement off.
// - Statistics: delay from the bridge's own estimate; ERLE from the echo metrics.
//   0.3 reports placeholders (-1 / -100 dB) until it has measured something; those
//   become -1 and NaN here. 0.3's long-term ERLE average is lost for good once one
//   measurement comes out NaN (it sums a logarithm of a difference that can go
//   negative on a clean echo); the per-second value keeps coming, so the handle
//   remembers the latest usable one as the fallback.
// - The 16-bit functions convert to float and take the same path.

#include "orvo_aec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "echo_canceller_latency.h"
#include "echo_delay_estimator.h"

namespace {

constexpr int kMaxChannels = 2;
constexpr int kMaxFrames = 480;  // 10 ms at 48 kHz

// Where the far end is placed for the library. Told a stream delay of 30 ms, 0.3's
// extended filter cancels an echo arriving anywhere from 30 ms before to 80 ms after
// that (measured at moderate suppression on a speech-like far end through a synthetic
// room, paths 0-450 ms: 32-55 dB after 4 s), and best 20-60 ms after it. So a path of D ms found by the
// estimator is cut down to 60-70 ms by delaying the far end by whole frames: the echo
// then lands 30-40 ms after the told delay, leaving room for an estimate 30 ms
// late or 40 ms early. Paths under 60 ms need no far-end delay and land 30 ms before
// to 30 ms after it. Before the first estimate nothing is delayed, which suits the
// recording path's usual echo (the mixer's 40 ms plus a laptop's 10-60 ms).
constexpr int kStreamDelayMs = 30;
constexpr int kAlignedDelayMs = 60;
constexpr int kFrameMs = 10;
// Far-end frames kept for delaying: enough for every delay the estimator reports.
constexpr int kDelayLineFrames = orvo::EchoDelayEstimator::kMaxDelayMs / kFrameMs + 1;

// How hard the suppressor behind the linear filter works on the echo it leaves.
// Measured with bench/audio/orvo_echo_quality (speech- and music-like far ends, paths
// 0-500 ms, the near-end talker 5 dB under the echo): median ERLE after 4 s through
// the mixer is 26 / 33 dB (speech / music) at low, 36 / 33 at moderate, 51 / 33 at
// high, and the near-end voice lost in double talk 12.5 / 7.0 dB at low, 14.6 / 11.2
// at moderate, 17.0 / 19.6 at high. Every level meets the echo targets and none keeps
// the near end whole; in a recording the far end is in the track anyway, so a faint
// residual of it costs less than the user's own voice: low.
constexpr webrtc::EchoCancellation::SuppressionLevel kSuppression =
    webrtc::EchoCancellation::kLowSuppression;

// 0.3's canceller hands out each sample later than it took it in: it works on 64-sample
// blocks of the 16 kHz band with an overlap of its own, and at 32 and 48 kHz the band
// split adds its filters' delay. Measured as the lag of the cross-correlation peak
// between white noise in and out with a silent far end (the same from the first
// frame on): 112 samples at 8 and 16 kHz, 228 at 32 kHz, 382 at 48 kHz.
int latencyAt(int rate) {
  switch (rate) {
    case 8000:
    case 16000: return 112;
    case 32000: return 228;
    default: return 382;
  }
}

// 0.3's "not measured yet" value of the echo metrics.
constexpr int kMetricsPlaceholderDb = -100;

}  // namespace

struct orvo_aec {
  std::unique_ptr<webrtc::AudioProcessing> processor;
  std::unique_ptr<orvo::EchoDelayEstimator> estimator;
  webrtc::StreamConfig renderConfig;
  webrtc::StreamConfig captureConfig;
  int renderChannels = 0;
  int captureChannels = 0;
  int frames = 0;
  // The far end as the caller passed it, kDelayLineFrames frames of renderChannels
  // planes each; frame n sits in slot n % kDelayLineFrames.
  std::unique_ptr<float[]> delayLine;
  std::int64_t renderFrames = 0;
  int renderDelayFrames = 0;  // how far behind the caller the library's far end runs
  // Scratch: the render analysis' discarded output, mono mixes for the estimator,
  // and float planes for the 16-bit functions.
  float renderScratch[kMaxChannels][kMaxFrames];
  float mono[kMaxFrames];
  float planes[kMaxChannels][kMaxFrames];
  // Latest usable ERLE, refreshed after every capture frame.
  double erleDb = std::numeric_limits<double>::quiet_NaN();
};

namespace {

webrtc::AudioProcessing* buildProcessor(int rate, int renderChannels, int captureChannels) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
  config.Set<webrtc::Intelligibility>(new webrtc::Intelligibility(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return nullptr;

  const webrtc::StreamConfig capture(rate, captureChannels);
  const webrtc::StreamConfig render(rate, renderChannels);
  webrtc::ProcessingConfig processing;
  processing.input_stream() = capture;
  processing.output_stream() = capture;
  processing.reverse_input_stream() = render;
  processing.reverse_output_stream() = render;
  if (apm->Initialize(processing) != webrtc::AudioProcessing::kNoError) return nullptr;

  bool ok = true;
  ok &= apm->echo_control_mobile()->Enable(false) == 0;
  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  ok &= aec->enable_drift_compensation(false) == 0;
  ok &= aec->set_suppression_level(kSuppression) == 0;
  ok &= aec->enable_metrics(true) == 0;
  ok &= aec->enable_delay_logging(false) == 0;
  ok &= aec->Enable(true) == 0;
  ok &= apm->high_pass_filter()->Enable(true) == 0;
  ok &= apm->noise_suppression()->Enable(false) == 0;
  ok &= apm->gain_control()->Enable(false) == 0;
  ok &= apm->level_estimator()->Enable(false) == 0;
  ok &= apm->voice_detection()->Enable(false) == 0;
  if (!ok) return nullptr;
  return apm.release();
}

bool supportedRate(std::int32_t rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

bool supportedChannels(std::int32_t channels) { return channels == 1 || channels == 2; }

// The echo metrics' "not measured" and "broken" values: -100, and the integer a NaN
// turns into.
bool usableErle(int db) { return db > kMetricsPlaceholderDb && db < 1000; }

void refreshErle(orvo_aec* aec) {
  webrtc::EchoCancellation::Metrics metrics;
  if (aec->processor->echo_cancellation()->GetMetrics(&metrics) != 0) return;
  const auto& erle = metrics.echo_return_loss_enhancement;
  if (usableErle(erle.average))
    aec->erleDb = erle.average;
  else if (usableErle(erle.instant))
    aec->erleDb = erle.instant;
}

// The estimator listens to one channel: the first, or the mean of two.
const float* monoOf(orvo_aec* aec, const float* const* channels, int count) {
  if (count == 1) return channels[0];
  for (int i = 0; i < aec->frames; ++i) aec->mono[i] = 0.5f * (channels[0][i] + channels[1][i]);
  return aec->mono;
}

// Far-end frames a path of `delayMs` needs to be delayed by; see kAlignedDelayMs.
int delayLineFramesFor(int delayMs) {
  if (delayMs < kAlignedDelayMs) return 0;
  return std::min((delayMs - kAlignedDelayMs) / kFrameMs, kDelayLineFrames - 1);
}

int analyzeRender(orvo_aec* aec, const float* const* channels) {
  aec->estimator->addRender(monoOf(aec, channels, aec->renderChannels));
  const std::size_t frameFloats = static_cast<std::size_t>(aec->frames);
  const std::size_t slotFloats = frameFloats * static_cast<std::size_t>(aec->renderChannels);
  float* const line = aec->delayLine.get();
  float* const in = line + static_cast<std::size_t>(aec->renderFrames % kDelayLineFrames) * slotFloats;
  for (int c = 0; c < aec->renderChannels; ++c)
    std::memcpy(in + c * frameFloats, channels[c], frameFloats * sizeof(float));
  // Slots not written yet hold zeros: before that much far end has passed, the
  // library hears silence.
  const std::int64_t source = aec->renderFrames - aec->renderDelayFrames;
  const float* const out =
      line + static_cast<std::size_t>(((source % kDelayLineFrames) + kDelayLineFrames) % kDelayLineFrames) *
                 slotFloats;
  ++aec->renderFrames;
  const float* delayed[kMaxChannels] = {out, out + frameFloats};
  float* scratch[kMaxChannels] = {aec->renderScratch[0], aec->renderScratch[1]};
  return aec->processor->ProcessReverseStream(delayed, aec->renderConfig, aec->renderConfig, scratch);
}

int processCapture(orvo_aec* aec, float* const* channels) {
  if (aec->estimator->addCapture(monoOf(aec, channels, aec->captureChannels)))
    aec->renderDelayFrames = delayLineFramesFor(aec->estimator->delayMs());
  aec->processor->set_stream_delay_ms(kStreamDelayMs);
  const int status =
      aec->processor->ProcessStream(channels, aec->captureConfig, aec->captureConfig, channels);
  refreshErle(aec);
  return status;
}

void toPlanes(orvo_aec* aec, const int16_t* interleaved, int channels) {
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < aec->frames; ++i)
      aec->planes[c][i] = static_cast<float>(interleaved[i * channels + c]) * (1.0f / 32768.0f);
}

}  // namespace

namespace orvo {

int echoCancellerLatency(const orvo_aec* aec) {
  return aec == nullptr ? 0 : latencyAt(aec->captureConfig.sample_rate_hz());
}

}  // namespace orvo

extern "C" {

orvo_aec* orvo_aec_create(int32_t sample_rate, int32_t render_channels, int32_t capture_channels) {
  if (!supportedRate(sample_rate)) return nullptr;
  if (!supportedChannels(render_channels) || !supportedChannels(capture_channels)) return nullptr;
  try {
    std::unique_ptr<webrtc::AudioProcessing> processor(
        buildProcessor(sample_rate, render_channels, capture_channels));
    if (!processor) return nullptr;
    std::unique_ptr<orvo_aec> handle(new (std::nothrow) orvo_aec);
    if (!handle) return nullptr;
    handle->estimator = std::make_unique<orvo::EchoDelayEstimator>(sample_rate);
    handle->frames = sample_rate / 100;
    handle->delayLine.reset(new float[static_cast<std::size_t>(kDelayLineFrames) * handle->frames *
                                      render_channels]());
    handle->processor = std::move(processor);
    handle->renderConfig = webrtc::StreamConfig(sample_rate, render_channels);
    handle->captureConfig = webrtc::StreamConfig(sample_rate, capture_channels);
    handle->renderChannels = render_channels;
    handle->captureChannels = capture_channels;
    std::memset(handle->renderScratch, 0, sizeof handle->renderScratch);
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

void orvo_aec_destroy(orvo_aec* aec) { delete aec; }

int32_t orvo_aec_frame_size(const orvo_aec* aec) { return aec == nullptr ? 0 : aec->frames; }

int32_t orvo_aec_analyze_render(orvo_aec* aec, const float* const* channels) {
  if (aec == nullptr || channels == nullptr) return ORVO_AEC_NULL_POINTER;
  return analyzeRender(aec, channels);
}

int32_t orvo_aec_process_capture(orvo_aec* aec, float* const* channels) {
  if (aec == nullptr || channels == nullptr) return ORVO_AEC_NULL_POINTER;
  return processCapture(aec, channels);
}

int32_t orvo_aec_analyze_render_s16(orvo_aec* aec, const int16_t* interleaved) {
  if (aec == nullptr || interleaved == nullptr) return ORVO_AEC_NULL_POINTER;
  toPlanes(aec, interleaved, aec->renderChannels);
  const float* planes[kMaxChannels] = {aec->planes[0], aec->planes[1]};
  return analyzeRender(aec, planes);
}

int32_t orvo_aec_process_capture_s16(orvo_aec* aec, int16_t* interleaved) {
  if (aec == nullptr || interleaved == nullptr) return ORVO_AEC_NULL_POINTER;
  const int channels = aec->captureChannels;
  toPlanes(aec, interleaved, channels);
  float* planes[kMaxChannels] = {aec->planes[0], aec->planes[1]};
  const int status = processCapture(aec, planes);
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < aec->frames; ++i)
      interleaved[i * channels + c] = static_cast<int16_t>(
          std::lrint(std::clamp(aec->planes[c][i] * 32768.0f, -32768.0f, 32767.0f)));
  return status;
}

void orvo_aec_get_stats(orvo_aec* aec, orvo_aec_stats* stats) {
  if (stats == nullptr) return;
  stats->delay_ms = -1;
  stats->erle_db = std::numeric_limits<double>::quiet_NaN();
  if (aec == nullptr) return;
  stats->delay_ms = aec->estimator->delayMs();
  stats->erle_db = aec->erleDb;
}

}  // extern "C"
