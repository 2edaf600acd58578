// Echo quality of the recording path, run by hand (not part of ctest):
//
//   orvo_echo_quality
//
// Far ends, at -18 dBFS while active (speech turned down until it peaks at 0.9, with
// the near-end talker by as much):
//   speech  a speech-like talker: voiced syllables (a jittered glottal pulse train
//           through three formant resonators), unvoiced ones (noise bursts through
//           high resonators), words and pauses.
//   music   music-like tones: three voices of harmonic notes (bass, middle, treble)
//           from a scale, each note struck and decaying, hardly any pause.
// played through a synthetic room (direct path at the acoustic path's delay, early
// reflections within 30 ms, an exponential tail of 250 ms, RT60 300 ms) into a
// microphone with a -75 dBFS noise floor. Acoustic paths 0, 20, 60, 150, 250, 400 and
// 500 ms, and one that changes from 60 to 250 ms at 8 s (a device switch). The far
// end plays alone for 14 s; then a second talker (-24 dBFS) speaks at the near end
// for 6 s of double talk.
//
// Three cancellers see the same signals, side by side:
//   bridge  orvo_aec through its C interface on continuous 10 ms frames, each capture
//           frame with the render frame of the same moment: the echo arrives `path`
//           after its far end.
//   mixer   the recording path: RealtimeAudioMixer fed 1024-frame stereo system
//           blocks and 10 ms microphone bursts, the system muted so the output is the
//           cleaned microphone; its canceller sees the echo path + 40 ms (the mixer's
//           50 ms microphone delay less the canceller stream's own 10 ms frame).
//   speex   SpeexDSP's echo canceller (160 ms filter) with its preprocessor's residual
//           echo suppression (which acts only with its noise suppression on, so that
//           stays at its default; AGC and dereverb off) on the bridge's frames, its far
//           end delayed by the bridge's own delay estimate of the moment (less 20 ms),
//           so it gets the same alignment help.
//
// Figures per run:
//   0-4, 4-14   ERLE: 10 log10(microphone power / output power) over those seconds
//               (far end alone).
//   worst1s     lowest ERLE of a 1 s window from 4 s on (from 11 s after a change).
//   chg+3       ERLE over 11-14 s, from 3 s after the path change.
//   DT loss     near-end voice lost in double talk, in dB: per 10 ms frame where both
//               talkers are active, the output's projection on the near-end voice
//               (at the output's latency), as power against the voice's.
//   DT pwr      the older figure: near-end voice power over output power in those
//               frames (echo left in the output offsets voice taken out).
//   delay       the canceller's own delay estimate at 14 s (mixer: its currentStats),
//               and when it first came within 20 ms of the path it sees.
// Then per canceller and far end: median and worst over the fixed paths.

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "orvo/realtime_audio_mixer.h"
#include "orvo_aec.h"

namespace {

constexpr int kRate = 48000;
constexpr int kAecFrame = 480;
constexpr int kSystemBlock = 1024;
constexpr double kMicDelay = 0.05;                            // mixer's initial delay
constexpr int kMicLag = static_cast<int>(kMicDelay * kRate);  // 2400 samples
constexpr double kFarOnly = 14.0;                             // then double talk
constexpr double kDoubleTalk = 6.0;
constexpr double kChangeAt = 8.0;
// The mixer's canceller sees the microphone 50 ms late less its 10 ms frame.
constexpr int kMixerExtraMs = 40;
using Signal = std::vector<float>;

// ---- speech-like talker -------------------------------------------------------

struct Resonator {
  double a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
  void tune(double freq, double bandwidth) {
    const double r = std::exp(-std::numbers::pi * bandwidth / kRate);
    a1 = -2 * r * std::cos(2 * std::numbers::pi * freq / kRate);
    a2 = r * r;
    g = 1 - r;
  }
  double operator()(double x) {
    const double y = g * x - a1 * y1 - a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

struct Talker {
  double f0;           // mean pitch, Hz
  double formantScale; // vocal tract length
  unsigned seed;
};

Signal speechLike(double seconds, const Talker& who, double rmsDb) {
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  Signal out(n, 0.0f);
  std::mt19937 rng(who.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  static const double vowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240},
                                     {530, 1840, 2480}, {570, 840, 2410},  {440, 1020, 2240},
                                     {660, 1720, 2410}, {490, 1350, 1690}};
  std::size_t pos = static_cast<std::size_t>(0.2 * kRate);
  while (pos < n) {
    const int syllables = 2 + static_cast<int>(u(rng) * 4);
    for (int s = 0; s < syllables && pos < n; ++s) {
      const double dur = 0.12 + 0.18 * u(rng);
      const std::size_t len = std::min(n - pos, static_cast<std::size_t>(dur * kRate));
      const bool voiced = u(rng) < 0.8;
      Resonator f[3];
      const auto& v = vowels[static_cast<int>(u(rng) * 8)];
      if (voiced) {
        for (int k = 0; k < 3; ++k) f[k].tune(v[k] * who.formantScale, 60 + 40 * k);
      } else {
        f[0].tune(2500 + 3000 * u(rng), 1500);
        f[1].tune(5000 + 2000 * u(rng), 2000);
        f[2].tune(7000, 3000);
      }
      const double pitch0 = who.f0 * (0.85 + 0.3 * u(rng));
      const double glide = (u(rng) - 0.5) * 0.3 * who.f0;
      double phase = 0.0;
      const double amp = 0.5 + u(rng);
      for (std::size_t i = 0; i < len; ++i) {
        const double t = static_cast<double>(i) / len;
        double x;
        if (voiced) {
          const double f0 = (pitch0 + glide * t) * (1 + 0.01 * g(rng));
          phase += f0 / kRate;
          x = 0.0;
          if (phase >= 1.0) {
            phase -= 1.0;
            x = 1.0;  // glottal pulse
          }
          x += 0.02 * g(rng);  // breath
        } else {
          x = 0.3 * g(rng);
        }
        // 20 ms raised-cosine attack and decay.
        const double edge = std::min({1.0, i / (0.02 * kRate), (len - i) / (0.02 * kRate)});
        const double env = amp * 0.5 * (1 - std::cos(std::numbers::pi * edge));
        const double y = f[0](x) * 1.0 + f[1](x) * 0.6 + f[2](x) * 0.3;
        out[pos + i] += static_cast<float>(env * y);
      }
      pos += len + static_cast<std::size_t>((0.03 + 0.1 * u(rng)) * kRate);
    }
    pos += static_cast<std::size_t>((0.2 + 0.6 * u(rng)) * kRate);  // between words
  }
  // Scale the talking parts to the wanted RMS.
  double sum = 0;
  std::size_t active = 0;
  for (float v : out)
    if (v != 0.0f) {
      sum += double(v) * v;
      ++active;
    }
  const double scale = std::pow(10.0, rmsDb / 20) / std::sqrt(sum / std::max<std::size_t>(active, 1));
  for (auto& v : out) v = static_cast<float>(v * scale);
  return out;
}

// ---- room --------------------------------------------------------------------------

Signal roomImpulse(double echoDelay, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  const double rt60 = 0.3, tail = 0.25, direct = 0.3;
  const std::size_t d = static_cast<std::size_t>(echoDelay * kRate);
  Signal h(d + static_cast<std::size_t>(tail * kRate), 0.0f);
  h[d] = static_cast<float>(direct);
  for (int r = 0; r < 8; ++r) {  // early reflections, 2-30 ms after the direct sound
    const std::size_t at = d + static_cast<std::size_t>((0.002 + 0.028 * u(rng)) * kRate);
    h[at] += static_cast<float>(direct * (0.25 + 0.45 * u(rng)) * (u(rng) < 0.5 ? -1 : 1));
  }
  for (std::size_t i = d + static_cast<std::size_t>(0.005 * kRate); i < h.size(); ++i) {
    const double t = static_cast<double>(i - d) / kRate;
    h[i] += static_cast<float>(direct * 0.08 * g(rng) * std::exp(-6.9 * t / rt60));
  }
  return h;
}

void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k, w *= wl) {
        const auto x = a[i + k], y = a[i + k + len / 2] * w;
        a[i + k] = x + y;
        a[i + k + len / 2] = x - y;
      }
    }
  }
  if (inverse)
    for (auto& v : a) v /= static_cast<double>(n);
}

// Overlap-add convolution, output truncated to the input's length.
Signal convolve(const Signal& x, const Signal& h) {
  std::size_t nfft = 1;
  while (nfft < 2 * h.size()) nfft <<= 1;
  const std::size_t block = nfft - h.size() + 1;
  std::vector<std::complex<double>> H(nfft);
  for (std::size_t i = 0; i < h.size(); ++i) H[i] = h[i];
  fft(H, false);
  Signal y(x.size(), 0.0f);
  std::vector<std::complex<double>> X(nfft);
  for (std::size_t start = 0; start < x.size(); start += block) {
    std::fill(X.begin(), X.end(), 0.0);
    for (std::size_t i = 0; i < block && start + i < x.size(); ++i) X[i] = x[start + i];
    fft(X, false);
    for (std::size_t i = 0; i < nfft; ++i) X[i] *= H[i];
    fft(X, true);
    for (std::size_t i = 0; i < nfft && start + i < y.size(); ++i)
      y[start + i] += static_cast<float>(X[i].real());
  }
  return y;
}

// ---- music-like tones --------------------------------------------------------------

Signal musicLike(double seconds, unsigned seed, double rmsDb) {
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  Signal out(n, 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  static const int scale[] = {0, 2, 4, 5, 7, 9, 11, 12, 14, 16};
  for (int voice = 0; voice < 3; ++voice) {  // treble, middle, bass
    std::size_t pos = 0;
    while (pos < n) {
      const double dur = (voice == 0 ? 0.15 : 0.3) + 0.45 * u(rng);
      const std::size_t len = std::min(n - pos, static_cast<std::size_t>(dur * kRate));
      const int note = scale[static_cast<int>(u(rng) * 10)] + (voice == 0 ? 12 : voice == 1 ? 0 : -12);
      const double f0 = 220.0 * std::pow(2.0, note / 12.0);
      const double amp = (0.4 + 0.6 * u(rng)) * (voice == 2 ? 1.0 : 0.6);
      double phase[6] = {};
      for (std::size_t i = 0; i < len; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double env = std::min(1.0, t / 0.01) * std::exp(-2.5 * t);  // struck, decaying
        const double vibrato = 1 + 0.003 * std::sin(2 * std::numbers::pi * 5 * t);
        double s = 0.0;
        for (int h = 1; h <= 6; ++h) {
          phase[h - 1] += 2 * std::numbers::pi * f0 * h * vibrato / kRate;
          s += std::sin(phase[h - 1]) / (0.7 * h * h + 0.3);
        }
        out[pos + i] += static_cast<float>(amp * env * s);
      }
      pos += len;
    }
  }
  double sum = 0;
  for (float v : out) sum += double(v) * v;
  const double scale01 = std::pow(10.0, rmsDb / 20) / std::sqrt(sum / static_cast<double>(n));
  for (auto& v : out) v = static_cast<float>(v * scale01);
  return out;
}

// ---- cancellers ---------------------------------------------------------------------
// Each returns the cleaned microphone, indexed like the microphone signal, and the
// delay estimate after every 10 ms (-1: none yet).

struct Run {
  Signal cleaned;
  std::vector<int> delayMs;  // per 10 ms of microphone
};

Run runMixer(const Signal& far, const Signal& mic) {
  orvo::RealtimeAudioMixer mixer(kRate, kRate, kMicDelay, true);
  const double t0 = 1.0;  // host time of sample 0 of both signals
  Run r;
  r.cleaned.assign(mic.size(), 0.0f);
  r.delayMs.assign(mic.size() / kAecFrame, -1);
  std::size_t micWritten = 0;
  std::vector<float> block(2 * kSystemBlock);
  for (std::size_t m = 0; (m + 1) * kSystemBlock <= far.size(); ++m) {
    const double t = t0 + static_cast<double>(m * kSystemBlock) / kRate;
    // The microphone tap delivers 10 ms bursts, a little ahead of the capture queue.
    while (micWritten + kAecFrame <= mic.size() && t0 + double(micWritten) / kRate < t + 0.02) {
      mixer.addMicSamples(mic.data() + micWritten, kAecFrame, t0 + double(micWritten) / kRate);
      micWritten += kAecFrame;
    }
    for (int k = 0; k < kSystemBlock; ++k) {
      block[2 * k] = far[m * kSystemBlock + k];
      block[2 * k + 1] = far[m * kSystemBlock + k];
    }
    // Muted system: the output is exactly the (cleaned) microphone.
    mixer.mix(block.data(), kSystemBlock, 2, true, t, kRate, true);
    const long first = static_cast<long>(m * kSystemBlock) - kMicLag;
    for (int k = 0; k < kSystemBlock; ++k)
      if (first + k >= 0 && first + k < static_cast<long>(mic.size())) r.cleaned[first + k] = block[2 * k];
    const int delay = static_cast<int>(mixer.currentStats().echoDelayMs);
    for (long f = std::max(0L, first / kAecFrame); f < static_cast<long>(r.delayMs.size()) &&
                                                   f * kAecFrame < first + kSystemBlock;
         ++f)
      r.delayMs[f] = delay;
  }
  return r;
}

// Capture frame j (microphone samples j*480...) beside render frame j.
Signal runFrames(const Signal& far, const Signal& mic,
                 const std::function<void(std::size_t, const float*, float*)>& process) {
  Signal cleaned(mic.size(), 0.0f);
  std::vector<float> capture(kAecFrame);
  for (std::size_t j = 0; (j + 1) * kAecFrame <= far.size(); ++j) {
    std::copy_n(mic.begin() + j * kAecFrame, kAecFrame, capture.begin());
    process(j, far.data() + j * kAecFrame, capture.data());
    std::copy(capture.begin(), capture.end(), cleaned.begin() + j * kAecFrame);
  }
  return cleaned;
}

Run runBridge(const Signal& far, const Signal& mic) {
  orvo_aec* aec = orvo_aec_create(kRate, 1, 1);
  Run r;
  r.delayMs.assign(mic.size() / kAecFrame, -1);
  r.cleaned = runFrames(far, mic, [&](std::size_t j, const float* render, float* capture) {
    const float* rp[1] = {render};
    float* cp[1] = {capture};
    orvo_aec_analyze_render(aec, rp);
    orvo_aec_process_capture(aec, cp);
    orvo_aec_stats stats;
    orvo_aec_get_stats(aec, &stats);
    r.delayMs[j] = stats.delay_ms;
  });
  orvo_aec_destroy(aec);
  return r;
}

// Speex's far end is delayed by the bridge's estimate at the same frame, less 20 ms,
// in whole frames: the echo then reaches it 20-30 ms in, well inside its filter.
Signal runSpeex(const Signal& far, const Signal& mic, const std::vector<int>& bridgeDelayMs) {
  const int filter = static_cast<int>(0.16 * kRate);
  SpeexEchoState* echo = speex_echo_state_init(kAecFrame, filter);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kAecFrame, kRate);
  // The preprocessor applies its residual echo suppression only through its noise
  // suppression gains, so denoising stays on (its default); AGC and dereverb off.
  int off = 0;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  std::vector<spx_int16_t> r16(kAecFrame), c16(kAecFrame), o16(kAecFrame);
  auto to16 = [](float v) {
    return static_cast<spx_int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
  };
  Signal out = runFrames(far, mic, [&](std::size_t j, const float*, float* capture) {
    const int delay = j < bridgeDelayMs.size() ? bridgeDelayMs[j] : -1;
    const long shift = delay > 20 ? (delay - 20) / 10 : 0;
    const long source = static_cast<long>(j) - shift;
    for (int k = 0; k < kAecFrame; ++k) {
      r16[k] = source >= 0 ? to16(far[static_cast<std::size_t>(source) * kAecFrame + k]) : 0;
      c16[k] = to16(capture[k]);
    }
    speex_echo_cancellation(echo, c16.data(), r16.data(), o16.data());
    speex_preprocess_run(pre, o16.data());
    for (int k = 0; k < kAecFrame; ++k) capture[k] = o16[k] / 32767.0f;
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  return out;
}

// ---- measures ----------------------------------------------------------------------

double erleDb(const Signal& mic, const Signal& out, double from, double to) {
  double in = 0, res = 0;
  for (std::size_t i = static_cast<std::size_t>(from * kRate); i < static_cast<std::size_t>(to * kRate); ++i) {
    in += double(mic[i]) * mic[i];
    res += double(out[i]) * out[i];
  }
  return 10 * std::log10(in / std::max(res, 1e-30));
}

double worstWindowDb(const Signal& mic, const Signal& out, double from, double to) {
  double worst = 1e9;
  for (double w = from; w + 1.0 <= to + 1e-9; w += 1.0) worst = std::min(worst, erleDb(mic, out, w, w + 1.0));
  return worst;
}

double frameRms(const Signal& s, std::size_t at) {
  double e = 0;
  for (int k = 0; k < kAecFrame; ++k) e += double(s[at + k]) * s[at + k];
  return std::sqrt(e / kAecFrame);
}

// The output's latency against its input: the lag (0-1000 samples) at which it
// correlates best with the near-end voice over the double talk.
int outputLag(const Signal& nearVoice, const Signal& out, std::size_t from, std::size_t to) {
  int best = 0;
  double bestValue = -1e30;
  for (int lag = 0; lag <= 1000; ++lag) {
    double s = 0;
    for (std::size_t i = from; i < to && i + lag < out.size(); i += 2) s += double(out[i + lag]) * nearVoice[i];
    if (s > bestValue) {
      bestValue = s;
      best = lag;
    }
  }
  return best;
}

double nearEndLossDb(const Signal& echoAtMic, const Signal& nearVoice, const Signal& out, double from,
                     double to) {
  const std::size_t begin = static_cast<std::size_t>(from * kRate), end = static_cast<std::size_t>(to * kRate);
  const int lag = outputLag(nearVoice, out, begin, end - 1000);
  const double active = std::pow(10.0, -45.0 / 20);
  double voice = 0, kept = 0;
  for (std::size_t at = begin; at + kAecFrame + lag <= end; at += kAecFrame) {
    if (frameRms(nearVoice, at) < active || frameRms(echoAtMic, at) < active * 0.3) continue;
    double e = 0, p = 0;
    for (int k = 0; k < kAecFrame; ++k) {
      e += double(nearVoice[at + k]) * nearVoice[at + k];
      p += double(out[at + lag + k]) * nearVoice[at + k];
    }
    const double gain = p / e;
    voice += e;
    kept += gain * gain * e;
  }
  return 10 * std::log10(voice / std::max(kept, 1e-30));
}

// The older figure: near-end voice power over output power in the same frames. Echo
// left in the output makes up for voice taken out of it, so this reads lower.
double powerLossDb(const Signal& echoAtMic, const Signal& nearVoice, const Signal& out, double from, double to) {
  const std::size_t begin = static_cast<std::size_t>(from * kRate), end = static_cast<std::size_t>(to * kRate);
  const double active = std::pow(10.0, -45.0 / 20);
  double voice = 0, output = 0;
  for (std::size_t at = begin; at + kAecFrame <= end; at += kAecFrame) {
    if (frameRms(nearVoice, at) < active || frameRms(echoAtMic, at) < active * 0.3) continue;
    for (int k = 0; k < kAecFrame; ++k) {
      voice += double(nearVoice[at + k]) * nearVoice[at + k];
      output += double(out[at + k]) * out[at + k];
    }
  }
  return 10 * std::log10(voice / std::max(output, 1e-30));
}

// When the estimate first came within 20 ms of `truth` (seconds from `from`), -1: never.
double settledAfter(const std::vector<int>& delayMs, int truth, double from) {
  for (std::size_t f = static_cast<std::size_t>(from * 100); f < delayMs.size(); ++f)
    if (delayMs[f] >= 0 && std::abs(delayMs[f] - truth) <= 20) return static_cast<double>(f) / 100 - from;
  return -1;
}

struct Row {
  double erle04, erle414, worst1s, change3, dtLoss, dtPower, settle;
  int delayAt14;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main() {
  const double total = kFarOnly + kDoubleTalk;
  Signal nearTalker = speechLike(total, Talker{210.0, 1.15, 2}, -24.0);
  std::fill(nearTalker.begin(), nearTalker.begin() + static_cast<long>(kFarOnly * kRate), 0.0f);
  const std::vector<int> paths = {0, 20, 60, 150, 250, 400, 500};
  const char* names[] = {"bridge", "mixer", "speex"};

  std::printf("far end alone 0-%.0f s, double talk %.0f-%.0f s; path change 60 -> 250 ms at %.0f s\n", kFarOnly,
              kFarOnly, total, kChangeAt);
  std::printf("targets: ERLE 4-14 >= 20 dB every path, >= 25 dB median; chg+3 >= 20 dB; DT loss <= 2 dB\n\n");
  for (int kind = 0; kind < 2; ++kind) {
    const char* kindName = kind == 0 ? "speech" : "music";
    Signal far = kind == 0 ? speechLike(total, Talker{120.0, 1.0, 1}, -18.0) : musicLike(total, 3, -18.0);
    // Render frames must stay within [-1, 1] (and Speex takes 16-bit samples): the
    // speech-like pulses peak above full scale at -18 dBFS, so both talkers are
    // turned down together until the far end peaks at 0.9.
    Signal nearVoice = nearTalker;
    const float peak = *std::max_element(far.begin(), far.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    if (std::fabs(peak) > 0.9f) {
      const float gain = 0.9f / std::fabs(peak);
      for (auto& v : far) v *= gain;
      for (auto& v : nearVoice) v *= gain;
    }
    std::printf("%-6s %-8s %-7s %6s %6s %7s %6s %7s %6s %12s\n", "far", "path", "", "0-4", "4-14", "worst1s",
                "chg+3", "DT loss", "DT pwr", "delay/settle");
    std::vector<Row> fixedRows[3];
    for (int p = 0; p <= static_cast<int>(paths.size()); ++p) {
      const bool change = p == static_cast<int>(paths.size());
      const int before = change ? 60 : paths[p], after = change ? 250 : paths[p];
      const Signal echoBefore = convolve(far, roomImpulse(before / 1000.0, 7));
      const Signal echoAfter = change ? convolve(far, roomImpulse(after / 1000.0, 7)) : echoBefore;
      const std::size_t changeAt = change ? static_cast<std::size_t>(kChangeAt * kRate) : far.size();
      Signal echo(far.size()), mic(far.size());
      std::mt19937 rng(9);
      std::normal_distribution<float> floorNoise(0.0f, std::pow(10.0f, -75.0f / 20));
      for (std::size_t i = 0; i < mic.size(); ++i) {
        echo[i] = i < changeAt ? echoBefore[i] : echoAfter[i];
        mic[i] = echo[i] + nearVoice[i] + floorNoise(rng);
      }

      Run runs[3];
      runs[0] = runBridge(far, mic);
      runs[1] = runMixer(far, mic);
      runs[2].cleaned = runSpeex(far, mic, runs[0].delayMs);
      for (int c = 0; c < 3; ++c) {
        const Signal& out = runs[c].cleaned;
        const int extra = c == 1 ? kMixerExtraMs : 0;
        Row row{};
        row.erle04 = erleDb(mic, out, 0.0, 4.0);
        row.erle414 = erleDb(mic, out, 4.0, kFarOnly);
        row.worst1s = worstWindowDb(mic, out, change ? kChangeAt + 3.0 : 4.0, kFarOnly);
        row.change3 = change ? erleDb(mic, out, kChangeAt + 3.0, kFarOnly) : NAN;
        row.dtLoss = nearEndLossDb(echo, nearVoice, out, kFarOnly, total);
        row.dtPower = powerLossDb(echo, nearVoice, out, kFarOnly, total);
        row.delayAt14 = runs[c].delayMs.empty() ? -1 : runs[c].delayMs[static_cast<std::size_t>(kFarOnly * 100) - 1];
        row.settle = runs[c].delayMs.empty() ? NAN
                     : change ? settledAfter(runs[c].delayMs, after + extra, kChangeAt)
                              : settledAfter(runs[c].delayMs, after + extra, 0.0);
        char path[16], delay[32], chg[16];
        if (change)
          std::snprintf(path, sizeof path, "%d>%dms", before, after);
        else
          std::snprintf(path, sizeof path, "%dms", before);
        if (runs[c].delayMs.empty())
          std::snprintf(delay, sizeof delay, "-");
        else
          std::snprintf(delay, sizeof delay, "%d/%.2fs", row.delayAt14, row.settle);
        if (change)
          std::snprintf(chg, sizeof chg, "%6.1f", row.change3);
        else
          std::snprintf(chg, sizeof chg, "%6s", "");
        std::printf("%-6s %-8s %-7s %6.1f %6.1f %7.1f %s %7.1f %6.1f %12s\n", kindName, path, names[c], row.erle04,
                    row.erle414, row.worst1s, chg, row.dtLoss, row.dtPower, delay);
        if (!change) fixedRows[c].push_back(row);
      }
      std::fflush(stdout);
    }
    for (int c = 0; c < 3; ++c) {
      std::vector<double> e04, e414, w1, dt;
      for (const Row& r : fixedRows[c]) {
        e04.push_back(r.erle04);
        e414.push_back(r.erle414);
        w1.push_back(r.worst1s);
        dt.push_back(r.dtLoss);
      }
      std::printf("%-6s %-8s %-7s 0-4 %.1f (worst %.1f), 4-14 %.1f (worst %.1f), worst1s %.1f, DT loss %.1f (worst %.1f)\n",
                  kindName, "median", names[c], median(e04), *std::min_element(e04.begin(), e04.end()), median(e414),
                  *std::min_element(e414.begin(), e414.end()), median(w1), median(dt),
                  *std::max_element(dt.begin(), dt.end()));
    }
    std::printf("\n");
  }
  std::printf("delay: estimate at 14 s / seconds until within 20 ms of the path the canceller sees (mixer: path + %d ms;\n"
              "       after a change: from the change)\n", kMixerExtraMs);
  return 0;
}
