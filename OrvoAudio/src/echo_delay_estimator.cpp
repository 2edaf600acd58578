#include "echo_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace orvo {
namespace {

// Both signals are compared at 4 kHz: speech and music carry most of their energy
// below 2 kHz, and 0.25 ms steps are far finer than the canceller needs.
constexpr int kRate = 4000;
constexpr int kPerFrame = kRate / 100;
constexpr int kWindow = kRate;  // the microphone's last second
constexpr int kMaxLag = EchoDelayEstimator::kMaxDelayMs * kRate / 1000;
// Lags a little past zero delay are searched too, so that a path of 0 ms is not at
// the edge of the search, where a peak means "somewhere beyond".
constexpr int kEarlyLag = 20 * kRate / 1000;
constexpr int kLags = kMaxLag + kEarlyLag + 1;  // lag m: delay (kMaxLag - m) / kRate
constexpr int kFftSize = 8192;
static_assert(kWindow + kMaxLag + kEarlyLag <= kFftSize, "correlation must not wrap");
constexpr int kRenderSpan = kWindow + kMaxLag;
constexpr int kRenderRing = 8192;
constexpr int kCaptureRing = 4096;
static_assert(kRenderSpan <= kRenderRing && kWindow <= kCaptureRing);
constexpr int kBins = kFftSize / 2 + 1;
constexpr int kUpdateFrames = 25;  // every quarter second

// Only this band enters the correlation: below it hum and the microphones' own
// high-pass filters, above it the decimation filter's transition.
constexpr double kLowHz = 100.0;
constexpr double kHighHz = 1600.0;

// Both histories start at the same instant; left as a step, that shared edge
// correlates with itself at zero delay. The first 100 ms fade in instead.
constexpr int kFadeIn = kRate / 10;

// Below these levels (RMS of the decimated span) nothing is estimated: a silent far
// end has no echo to find, a silent microphone none to hear.
constexpr double kRenderFloor = 1e-3;   // -60 dBFS
constexpr double kCaptureFloor = 1e-5;  // -100 dBFS

// Correlation energy is summed over +-4 ms around each lag, so the direct sound and
// its first reflections count as one arrival rather than competing peaks.
constexpr int kSpread = 4 * kRate / 1000;
// Energy of the signals is tracked per 10 ms block to know at which lags they
// overlap at all: where the far end was silent over the compared stretch, the
// correlation is empty rather than small, and would make any peak look clear.
constexpr int kBlock = kRate / 100;
constexpr int kRenderBlocks = kRenderSpan / kBlock;
constexpr int kCaptureBlocks = kWindow / kBlock;
constexpr int kLagBlocks = (kLags + kBlock - 1) / kBlock + 1;
constexpr double kUsableOverlap = 0.1;     // of the best-overlapping lag's
constexpr int kMinUsableLags = kRate / 10;  // 100 ms worth

// Peak of the summed correlation energy over its mean across the usable lags. With
// speech- and music-like far ends through a synthetic room (paths 0-700 ms, 12 of
// each), 90 % of the updates after the first second pass with the echo's delay. With
// no echo at all, 1 % pass: where the microphone's own talker happens to line up with
// the far end (2 of 12 pairings of synthetic talkers), which the agreement rule below
// does not always catch.
constexpr double kMinConfidence = 9.0;
// The direct sound can be weaker than a reflection cluster up to 40 ms behind it:
// the earliest arrival within that span reaching 60 % of the peak is the path.
constexpr int kEarlierSpan = 40 * kRate / 1000;
constexpr double kEarlierShare = 0.6;

// The canceller covers an echo anywhere from 30 ms before to 80 ms after the place
// it is given, so moves smaller than this only cost it re-convergence.
constexpr double kHoldMs = 20.0;
// A new value is taken when further results within this distance of the mean so far
// confirm it, each no more than a second after the one before; the mean is taken.
// The first value needs one result more: with less than a second of echo in the
// window, sustained notes of music can line up with themselves at a wrong delay
// twice, hardly ever three times.
constexpr double kAgreeMs = 10.0;
constexpr int kCandidateLifetime = 4;  // updates
constexpr int kVotesToMove = 2;
constexpr int kVotesToStart = 3;

// Both spans end at the same instant, and the microphone's starts in the middle of
// the far end's. Cut off square, those ends become clicks that the phase transform
// turns into a correlation peak of their own (at zero delay for the common end);
// faded over 25 ms they do not.
constexpr int kTaper = 25 * kRate / 1000;

// Copies `blocks` blocks of a ring (its size a power of two) starting at `start` into
// `out`, keeping each block's energy; returns their sum.
double copyFromRing(const float* ring, std::int64_t ringSize, std::int64_t start, int blocks,
                    float* out, double* blockEnergy) {
  double total = 0.0;
  for (int b = 0; b < blocks; ++b) {
    double e = 0.0;
    for (int i = b * kBlock; i < (b + 1) * kBlock; ++i) {
      const float v = ring[(start + i) & (ringSize - 1)];
      out[i] = v;
      e += double(v) * v;
    }
    blockEnergy[b] = e;
    total += e;
  }
  return total;
}

void taperEnds(float* x, int n) {
  for (int i = 0; i < kTaper; ++i) {
    const float w = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (i + 0.5) / kTaper));
    x[i] *= w;
    x[n - 1 - i] *= w;
  }
}

float* alignedFloats(std::size_t n) {
  auto* p = static_cast<float*>(av_mallocz(n * sizeof(float)));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void EchoDelayEstimator::TxDeleter::operator()(AVTXContext* ctx) const { av_tx_uninit(&ctx); }
void EchoDelayEstimator::AlignedDeleter::operator()(void* p) const { av_free(p); }

EchoDelayEstimator::Decimator::Decimator(int factor, int frameSize)
    : factor_(factor), frameSize_(frameSize), taps_(10 * factor + 1) {
  // Hann-windowed sinc cut off at 1.7 kHz, unity gain at DC. Phase errors from
  // aliasing above 2 kHz stay out of the band the correlation uses.
  const double cutoff = 1700.0 / (static_cast<double>(kRate) * factor);  // cycles per sample
  const int mid = taps_ / 2;
  std::unique_ptr<double[]> h(new double[static_cast<std::size_t>(taps_)]);
  double sum = 0.0;
  for (int k = 0; k < taps_; ++k) {
    const int n = k - mid;
    const double sinc =
        n == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * n) / (std::numbers::pi * n);
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (k + 1) / (taps_ + 1));
    h[k] = sinc * window;
    sum += h[k];
  }
  coefficients_.reset(new float[static_cast<std::size_t>(taps_)]);
  for (int k = 0; k < taps_; ++k) coefficients_[k] = static_cast<float>(h[k] / sum);
  buffer_.reset(new float[static_cast<std::size_t>(taps_ - 1 + frameSize_)]());
}

void EchoDelayEstimator::Decimator::run(const float* frame, float* out) {
  float* const buf = buffer_.get();
  const float* const h = coefficients_.get();
  std::memcpy(buf + taps_ - 1, frame, static_cast<std::size_t>(frameSize_) * sizeof(float));
  const int outputs = frameSize_ / factor_;
  for (int m = 0; m < outputs; ++m) {
    // Output at the last input sample of each group of `factor_`: the span of taps
    // ending there starts at buf + (m + 1) * factor_ - 1 (h is symmetric).
    const float* x = buf + (m + 1) * factor_ - 1;
    float acc = 0.0f;
    for (int k = 0; k < taps_; ++k) acc += h[k] * x[k];
    out[m] = acc;
  }
  std::memmove(buf, buf + frameSize_, static_cast<std::size_t>(taps_ - 1) * sizeof(float));
}

EchoDelayEstimator::EchoDelayEstimator(int sampleRate)
    : renderDecimator_(sampleRate / kRate, sampleRate / 100),
      captureDecimator_(sampleRate / kRate, sampleRate / 100),
      renderRing_(new float[kRenderRing]()),
      captureRing_(new float[kCaptureRing]()),
      time_(alignedFloats(kFftSize)),
      renderSpec_(alignedFloats(2 * kBins)),
      captureSpec_(alignedFloats(2 * kBins)),
      envelope_(new float[kLags]()),
      usableLag_(new bool[kLags]()),
      renderBlocks_(new double[kRenderBlocks]()),
      captureBlocks_(new double[kCaptureBlocks]()),
      overlap_(new double[kLagBlocks]()) {
  const float scale = 1.0f;
  AVTXContext* ctx = nullptr;
  av_tx_fn fn = nullptr;
  if (av_tx_init(&ctx, &fn, AV_TX_FLOAT_RDFT, 0, kFftSize, &scale, 0) < 0)
    throw std::runtime_error("real DFT unavailable");
  forward_.reset(ctx);
  forwardFn_ = fn;
  ctx = nullptr;
  if (av_tx_init(&ctx, &fn, AV_TX_FLOAT_RDFT, 1, kFftSize, &scale, 0) < 0)
    throw std::runtime_error("real DFT unavailable");
  inverse_.reset(ctx);
  inverseFn_ = fn;
}

EchoDelayEstimator::~EchoDelayEstimator() = default;

void EchoDelayEstimator::store(float* ring, int ringSize, std::int64_t& count, float* samples) {
  for (int i = 0; i < kPerFrame; ++i) {
    const std::int64_t n = count + i;
    if (n < kFadeIn)
      samples[i] *= static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * n / kFadeIn));
    ring[n & (ringSize - 1)] = samples[i];
  }
  count += kPerFrame;
}

void EchoDelayEstimator::addRender(const float* frame) {
  float out[kPerFrame];
  renderDecimator_.run(frame, out);
  store(renderRing_.get(), kRenderRing, renderCount_, out);
}

bool EchoDelayEstimator::addCapture(const float* frame) {
  float out[kPerFrame];
  captureDecimator_.run(frame, out);
  store(captureRing_.get(), kCaptureRing, captureCount_, out);
  if (++framesSinceUpdate_ < kUpdateFrames) return false;
  framesSinceUpdate_ = 0;
  const int before = delayMs_;
  update();
  return delayMs_ != before;
}

void EchoDelayEstimator::update() {
  if (candidateAge_ > 0 && ++candidateAge_ > kCandidateLifetime) candidateAge_ = 0;
  float* const t = time_.get();
  auto* const X = reinterpret_cast<AVComplexFloat*>(renderSpec_.get());
  auto* const Y = reinterpret_cast<AVComplexFloat*>(captureSpec_.get());

  // Far end over [now - window - max lag, now), microphone over [now - window, now):
  // the render frame of a moment is always added before its capture frame.
  const std::int64_t renderStart = renderCount_ - kRenderSpan;
  const double renderEnergy = copyFromRing(renderRing_.get(), kRenderRing, renderStart, kRenderBlocks, t,
                                            renderBlocks_.get());
  if (std::sqrt(renderEnergy / kRenderSpan) < kRenderFloor) return;
  taperEnds(t, kRenderSpan);
  std::fill(t + kRenderSpan, t + kFftSize, 0.0f);
  forwardFn_(forward_.get(), X, t, sizeof(float));

  const std::int64_t captureStart = captureCount_ - kWindow;
  const double captureEnergy = copyFromRing(captureRing_.get(), kCaptureRing, captureStart, kCaptureBlocks, t,
                                             captureBlocks_.get());
  if (std::sqrt(captureEnergy / kWindow) < kCaptureFloor) return;
  taperEnds(t, kWindow);
  std::fill(t + kWindow, t + kFftSize, 0.0f);
  forwardFn_(forward_.get(), Y, t, sizeof(float));

  // Cross spectrum conj(Y) X with every bin of the band brought to unit magnitude;
  // its inverse is the whitened correlation sum_n y[n] x[n + m], which peaks at
  // m = max lag - delay.
  const int lo = static_cast<int>(std::ceil(kLowHz * kFftSize / kRate));
  const int hi = static_cast<int>(std::floor(kHighHz * kFftSize / kRate));
  for (int k = 0; k < kBins; ++k) {
    float re = 0.0f, im = 0.0f;
    if (k >= lo && k <= hi) {
      re = X[k].re * Y[k].re + X[k].im * Y[k].im;
      im = X[k].im * Y[k].re - X[k].re * Y[k].im;
      const float mag = std::sqrt(re * re + im * im);
      if (mag > 0.0f) {
        re /= mag;
        im /= mag;
      }
    }
    X[k].re = re;
    X[k].im = im;
  }
  inverseFn_(inverse_.get(), t, X, sizeof(AVComplexFloat));

  // How much far-end and microphone energy meet at each lag, per 10 ms of lag.
  double bestOverlap = 0.0;
  for (int B = 0; B < kLagBlocks; ++B) {
    double s = 0.0;
    for (int b = 0; b < kCaptureBlocks; ++b) {
      const int r = b + B;
      if (r < kRenderBlocks) s += captureBlocks_[b] * renderBlocks_[r];
    }
    overlap_[B] = s;
    bestOverlap = std::max(bestOverlap, s);
  }

  // Correlation energy over +-kSpread around each lag, by a running sum.
  double running = 0.0;
  for (int m = 0; m < std::min(kSpread, kLags); ++m) running += double(t[m]) * t[m];
  double sum = 0.0;
  int usable = 0, peak = -1;
  float peakValue = 0.0f;
  for (int m = 0; m < kLags; ++m) {
    if (m + kSpread < kLags) running += double(t[m + kSpread]) * t[m + kSpread];
    if (m - kSpread - 1 >= 0) running -= double(t[m - kSpread - 1]) * t[m - kSpread - 1];
    const float e = static_cast<float>(std::max(running, 0.0));
    envelope_[m] = e;
    const int B = m / kBlock;
    const double f = static_cast<double>(m % kBlock) / kBlock;
    const double overlap = overlap_[B] * (1.0 - f) + overlap_[B + 1] * f;
    usableLag_[m] = overlap >= kUsableOverlap * bestOverlap;
    if (!usableLag_[m]) continue;
    sum += e;
    ++usable;
    if (e > peakValue) {
      peakValue = e;
      peak = m;
    }
  }
  if (usable < kMinUsableLags || peak < 0 || sum <= 0.0) return;
  // A peak at either end of the search lies beyond it.
  if (peak <= kSpread || peak >= kLags - 1 - kSpread) return;
  if (peakValue / (sum / usable) < kMinConfidence) return;

  int path = peak;
  for (int m = std::min(kLags - 2, peak + kEarlierSpan); m > peak; --m) {
    if (usableLag_[m] && envelope_[m] >= kEarlierShare * peakValue &&
        envelope_[m] >= envelope_[m - 1] && envelope_[m] >= envelope_[m + 1]) {
      path = m;
      break;
    }
  }
  decide(std::max(0.0, static_cast<double>(kMaxLag - path) * 1000.0 / kRate));
}

void EchoDelayEstimator::decide(double delayMs) {
  if (delayMs_ >= 0 && std::fabs(delayMs - delayMs_) <= kHoldMs) {
    candidateAge_ = 0;
    return;
  }
  if (candidateAge_ > 0 && std::fabs(delayMs - candidateMs_) <= kAgreeMs) {
    ++candidateVotes_;
    candidateMs_ += (delayMs - candidateMs_) / candidateVotes_;
    candidateAge_ = 1;
    if (candidateVotes_ >= (delayMs_ < 0 ? kVotesToStart : kVotesToMove)) {
      delayMs_ = static_cast<int>(std::lround(candidateMs_));
      candidateAge_ = 0;
    }
    return;
  }
  candidateMs_ = delayMs;
  candidateAge_ = 1;
  candidateVotes_ = 1;
}

}  // namespace orvo
