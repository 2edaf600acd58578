// Echo cancellation bridge over webrtc-audio-processing 0.3 (Debian 12).
//
// Everything that depends on the library version lives in this file; a newer
// library is supported by replacing it, the C interface in orvo_aec.h stays.
//
// What 0.3 offers and how it is used:
// - Echo canceller (the classic AEC) with its extended filter (128 ms) and its
//   delay-agnostic mode: we never know the true stream delay, so the canceller
//   finds the echo path on its own.
// - 0.3 refuses ProcessStream (and returns the frame untouched) unless a stream
//   delay was set just before, for every frame. We hand it one constant value; in
//   delay-agnostic mode it only places the far-end buffer at start-up, and the
//   signal-based delay estimator moves it from there.
// - High-pass filter on; noise suppression, gain control (both), level estimation,
//   voice detection, beamforming and intelligibility enhancement off.
// - Statistics: delay from the delay metrics (enabled through delay logging), ERLE
//   from the echo metrics. 0.3 reports placeholders (-1 / -100 dB) until it has
//   measured something; those become -1 and NaN here. 0.3's long-term ERLE average
//   is lost for good once one measurement comes out NaN (it sums a logarithm of a
//   difference that can go negative on a clean echo); the per-second value keeps
//   coming, so the handle remembers the latest usable one as the fallback.

#include "orvo_aec.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace {

constexpr int kMaxChannels = 2;
constexpr int kMaxFrames = 480;  // 10 ms at 48 kHz

// Stream delay handed to the canceller before every capture frame. In delay-agnostic
// mode it only positions the far-end buffer at start-up, at half this value (floor
// 25 ms), and the extended filter then covers about 128 ms beyond that; the signal
// based estimator takes over only after 15 s. The mixer pairs the system block at t
// with the microphone at t - 50 ms, so an acoustic path of 30-150 ms reaches the
// canceller 80-200 ms late plus the room's tail: 200 ms covers that range best
// (measured with bench/audio/orvo_echo_quality; 100 ms loses the 150 ms path until
// the estimator moves, 300 ms loses the 30 ms path).
constexpr int kStreamDelayMs = 200;

// 0.3's "not measured yet" value of the echo metrics.
constexpr int kMetricsPlaceholderDb = -100;

}  // namespace

struct orvo_aec {
  std::unique_ptr<webrtc::AudioProcessing> processor;
  webrtc::StreamConfig renderConfig;
  webrtc::StreamConfig captureConfig;
  int renderChannels = 0;
  int captureChannels = 0;
  int frames = 0;
  // Scratch output of the render analysis, discarded.
  float renderScratch[kMaxChannels][kMaxFrames];
  // Latest usable ERLE, refreshed after every capture frame.
  double erleDb = std::numeric_limits<double>::quiet_NaN();
  // 16-bit frames; the library processes these in place.
  webrtc::AudioFrame renderFrame16;
  webrtc::AudioFrame captureFrame16;
};

namespace {

webrtc::AudioProcessing* buildProcessor(int rate, int renderChannels, int captureChannels) {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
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
  ok &= aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) == 0;
  ok &= aec->enable_metrics(true) == 0;
  ok &= aec->enable_delay_logging(true) == 0;
  ok &= aec->Enable(true) == 0;
  ok &= apm->high_pass_filter()->Enable(true) == 0;
  ok &= apm->noise_suppression()->Enable(false) == 0;
  ok &= apm->gain_control()->Enable(false) == 0;
  ok &= apm->level_estimator()->Enable(false) == 0;
  ok &= apm->voice_detection()->Enable(false) == 0;
  if (!ok) return nullptr;

  // The first delay query switches the delay metrics from "everything since the
  // start" to windows of recent blocks, so the reported delay is a current one.
  int median = 0, std = 0;
  float poor = 0.0f;
  aec->GetDelayMetrics(&median, &std, &poor);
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

void prepareFrame16(webrtc::AudioFrame& frame, const orvo_aec* aec, int channels) {
  frame.sample_rate_hz_ = aec->captureConfig.sample_rate_hz();
  frame.samples_per_channel_ = static_cast<size_t>(aec->frames);
  frame.num_channels_ = channels;
}

}  // namespace

extern "C" {

orvo_aec* orvo_aec_create(int32_t sample_rate, int32_t render_channels, int32_t capture_channels) {
  if (!supportedRate(sample_rate)) return nullptr;
  if (!supportedChannels(render_channels) || !supportedChannels(capture_channels)) return nullptr;
  try {
    std::unique_ptr<webrtc::AudioProcessing> processor(
        buildProcessor(sample_rate, render_channels, capture_channels));
    if (!processor) return nullptr;
    auto* handle = new (std::nothrow) orvo_aec;
    if (handle == nullptr) return nullptr;
    handle->processor = std::move(processor);
    handle->renderConfig = webrtc::StreamConfig(sample_rate, render_channels);
    handle->captureConfig = webrtc::StreamConfig(sample_rate, capture_channels);
    handle->renderChannels = render_channels;
    handle->captureChannels = capture_channels;
    handle->frames = sample_rate / 100;
    std::memset(handle->renderScratch, 0, sizeof handle->renderScratch);
    return handle;
  } catch (...) {
    return nullptr;
  }
}

void orvo_aec_destroy(orvo_aec* aec) { delete aec; }

int32_t orvo_aec_frame_size(const orvo_aec* aec) { return aec == nullptr ? 0 : aec->frames; }

int32_t orvo_aec_analyze_render(orvo_aec* aec, const float* const* channels) {
  if (aec == nullptr || channels == nullptr) return ORVO_AEC_NULL_POINTER;
  float* scratch[kMaxChannels] = {aec->renderScratch[0], aec->renderScratch[1]};
  return aec->processor->ProcessReverseStream(channels, aec->renderConfig, aec->renderConfig,
                                              scratch);
}

int32_t orvo_aec_process_capture(orvo_aec* aec, float* const* channels) {
  if (aec == nullptr || channels == nullptr) return ORVO_AEC_NULL_POINTER;
  aec->processor->set_stream_delay_ms(kStreamDelayMs);
  const int status =
      aec->processor->ProcessStream(channels, aec->captureConfig, aec->captureConfig, channels);
  refreshErle(aec);
  return status;
}

int32_t orvo_aec_analyze_render_s16(orvo_aec* aec, const int16_t* interleaved) {
  if (aec == nullptr || interleaved == nullptr) return ORVO_AEC_NULL_POINTER;
  webrtc::AudioFrame& frame = aec->renderFrame16;
  prepareFrame16(frame, aec, aec->renderChannels);
  std::memcpy(frame.data_, interleaved,
              sizeof(int16_t) * static_cast<size_t>(aec->frames * aec->renderChannels));
  return aec->processor->ProcessReverseStream(&frame);
}

int32_t orvo_aec_process_capture_s16(orvo_aec* aec, int16_t* interleaved) {
  if (aec == nullptr || interleaved == nullptr) return ORVO_AEC_NULL_POINTER;
  webrtc::AudioFrame& frame = aec->captureFrame16;
  prepareFrame16(frame, aec, aec->captureChannels);
  const size_t bytes = sizeof(int16_t) * static_cast<size_t>(aec->frames * aec->captureChannels);
  std::memcpy(frame.data_, interleaved, bytes);
  aec->processor->set_stream_delay_ms(kStreamDelayMs);
  const int status = aec->processor->ProcessStream(&frame);
  std::memcpy(interleaved, frame.data_, bytes);
  refreshErle(aec);
  return status;
}

void orvo_aec_get_stats(orvo_aec* aec, orvo_aec_stats* stats) {
  if (stats == nullptr) return;
  stats->delay_ms = -1;
  stats->erle_db = std::numeric_limits<double>::quiet_NaN();
  if (aec == nullptr) return;
  webrtc::EchoCancellation* canceller = aec->processor->echo_cancellation();

  int median = -1, std = -1;
  float poor = -1.0f;
  // Until a window of delay estimates has been aggregated, 0.3 reports -1 for all three.
  if (canceller->GetDelayMetrics(&median, &std, &poor) == 0 && std >= 0 && poor >= 0.0f)
    stats->delay_ms = median;
  stats->erle_db = aec->erleDb;
}

}  // extern "C"
