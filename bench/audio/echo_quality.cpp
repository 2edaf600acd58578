// Echo quality of the recording path, run by hand (not part of ctest):
//
//   orvo_echo_quality [seconds-far-only] [seconds-double-talk]
//
// A speech-like far end (voiced syllables: a jittered glottal pulse train through
// three formant resonators; unvoiced ones: noise through high resonators; words and
// pauses) is played through a synthetic room (direct path at the echo path delay,
// early reflections, exponential tail) into a microphone with a quiet noise floor.
// After the far-end-only part a second talker speaks at the near end (double talk).
//
// Three cancellers see the same signals, aligned the way the mixer aligns them (the
// system block at host time t against the microphone at t - 50 ms):
//   mixer   the recording path itself: RealtimeAudioMixer fed 1024-frame stereo system
//           blocks and 10 ms microphone bursts; 480-frame chunks echo-cancelled, the
//           64-frame remainder of each block plain.
//   bridge  the same canceller (orvo_aec) on the continuous stream of 10 ms frames.
//   speex   SpeexDSP's echo canceller (400 ms filter) plus its preprocessor's residual
//           echo suppression (noise suppression off), on the same 10 ms frames.
//
// Reported per echo path delay:
//   ERLE       10 log10(mic power / output power) over the far-end-only part after
//              the first 5 s of convergence (whole interval, and per 5 s window).
//   DT loss    near-end voice loss during double talk: 10 log10(near voice power /
//              output power) over 10 ms frames where both talkers are active.

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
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
constexpr double kMicDelay = 0.05;                                 // mixer's initial delay
constexpr int kMicLag = static_cast<int>(kMicDelay * kRate);       // 2400 samples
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

// ---- cancellers ---------------------------------------------------------------------
// Each returns the cleaned microphone, indexed like the microphone signal.

struct MixerResult {
  Signal cleaned;
  orvo::RealtimeAudioMixer::Stats stats;
};

MixerResult runMixer(const Signal& far, const Signal& mic) {
  orvo::RealtimeAudioMixer mixer(kRate, kRate, kMicDelay, true);
  const double t0 = 1.0;  // host time of sample 0 of both signals
  MixerResult r;
  r.cleaned.assign(mic.size(), 0.0f);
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
  }
  r.stats = mixer.currentStats();
  return r;
}

// Render frame j is far[j*480...]; the capture frame beside it is the microphone
// 50 ms earlier, as the mixer pairs them.
template <typename Process>
Signal runFrames(const Signal& far, const Signal& mic, Process process) {
  Signal cleaned(mic.size(), 0.0f);
  std::vector<float> render(kAecFrame), capture(kAecFrame);
  for (std::size_t j = 0; (j + 1) * kAecFrame <= far.size(); ++j) {
    const long first = static_cast<long>(j * kAecFrame) - kMicLag;
    std::copy_n(far.begin() + j * kAecFrame, kAecFrame, render.begin());
    for (int k = 0; k < kAecFrame; ++k)
      capture[k] = (first + k >= 0 && first + k < long(mic.size())) ? mic[first + k] : 0.0f;
    process(render.data(), capture.data());
    for (int k = 0; k < kAecFrame; ++k)
      if (first + k >= 0 && first + k < long(mic.size())) cleaned[first + k] = capture[k];
  }
  return cleaned;
}

Signal runBridge(const Signal& far, const Signal& mic, orvo_aec_stats* stats) {
  orvo_aec* aec = orvo_aec_create(kRate, 1, 1);
  Signal out = runFrames(far, mic, [&](float* render, float* capture) {
    const float* r[1] = {render};
    float* c[1] = {capture};
    orvo_aec_analyze_render(aec, r);
    orvo_aec_process_capture(aec, c);
  });
  orvo_aec_get_stats(aec, stats);
  orvo_aec_destroy(aec);
  return out;
}

Signal runSpeex(const Signal& far, const Signal& mic) {
  const int filter = static_cast<int>(0.4 * kRate);
  SpeexEchoState* echo = speex_echo_state_init(kAecFrame, filter);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kAecFrame, kRate);
  int off = 0;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  std::vector<spx_int16_t> r16(kAecFrame), c16(kAecFrame), o16(kAecFrame);
  auto to16 = [](float v) {
    return static_cast<spx_int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
  };
  Signal out = runFrames(far, mic, [&](float* render, float* capture) {
    for (int k = 0; k < kAecFrame; ++k) {
      r16[k] = to16(render[k]);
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

double frameRms(const Signal& s, std::size_t at) {
  double e = 0;
  for (int k = 0; k < kAecFrame; ++k) e += double(s[at + k]) * s[at + k];
  return std::sqrt(e / kAecFrame);
}

double doubleTalkLossDb(const Signal& farAtMic, const Signal& nearVoice, const Signal& out,
                        double from, double to) {
  double nearPower = 0, outPower = 0;
  const double active = std::pow(10.0, -45.0 / 20);
  for (std::size_t at = static_cast<std::size_t>(from * kRate); at + kAecFrame <= static_cast<std::size_t>(to * kRate);
       at += kAecFrame) {
    if (frameRms(nearVoice, at) < active || frameRms(farAtMic, at) < active * 0.3) continue;
    for (int k = 0; k < kAecFrame; ++k) {
      nearPower += double(nearVoice[at + k]) * nearVoice[at + k];
      outPower += double(out[at + k]) * out[at + k];
    }
  }
  return 10 * std::log10(nearPower / std::max(outPower, 1e-30));
}

}  // namespace

int main(int argc, char** argv) {
  const double farOnly = argc > 1 ? std::atof(argv[1]) : 30.0;
  const double doubleTalk = argc > 2 ? std::atof(argv[2]) : 15.0;
  if (farOnly <= 5.0 || doubleTalk <= 0.0) {
    std::fprintf(stderr, "usage: %s [seconds-far-only > 5] [seconds-double-talk > 0]\n", argv[0]);
    return 2;
  }
  const double total = farOnly + doubleTalk;
  const Signal far = speechLike(total, Talker{120.0, 1.0, 1}, -18.0);
  Signal nearVoice = speechLike(total, Talker{210.0, 1.15, 2}, -24.0);
  std::fill(nearVoice.begin(), nearVoice.begin() + static_cast<long>(farOnly * kRate), 0.0f);

  std::printf("far end %.0f s, then double talk %.0f s; ERLE over [5 s, %.0f s)\n", farOnly, doubleTalk, farOnly);
  std::printf("%-6s %-7s %9s %9s %12s   %s\n", "path", "canceller", "ERLE dB", "DT loss", "stats", "ERLE per 5 s window");
  for (double delay : {0.030, 0.080, 0.150}) {
    const Signal echo = convolve(far, roomImpulse(delay, 7));
    std::mt19937 rng(9);
    std::normal_distribution<float> floorNoise(0.0f, std::pow(10.0f, -75.0f / 20));
    Signal mic(far.size());
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + nearVoice[i] + floorNoise(rng);

    const MixerResult mixed = runMixer(far, mic);
    orvo_aec_stats bridgeStats{};
    const Signal bridged = runBridge(far, mic, &bridgeStats);
    const Signal speexed = runSpeex(far, mic);

    auto report = [&](const char* name, const Signal& out, const std::string& stats) {
      std::string windows;
      for (double w = 5.0; w + 5.0 <= farOnly + 1e-9; w += 5.0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " %5.1f", erleDb(mic, out, w, w + 5.0));
        windows += buf;
      }
      std::printf("%3.0fms  %-9s %9.1f %9.1f %12s  %s\n", delay * 1000, name, erleDb(mic, out, 5.0, farOnly),
                  doubleTalkLossDb(echo, nearVoice, out, farOnly, total), stats.c_str(), windows.c_str());
    };
    char s[64];
    std::snprintf(s, sizeof s, "%lldms/%.0fdB", static_cast<long long>(mixed.stats.echoDelayMs), mixed.stats.erleDb);
    report("mixer", mixed.cleaned, s);
    std::snprintf(s, sizeof s, "%dms/%.0fdB", bridgeStats.delay_ms, bridgeStats.erle_db);
    report("bridge", bridged, s);
    report("speex", speexed, "");
  }
  std::printf("stats: the canceller's own delay / ERLE figures (mixer: currentStats)\n");
  return 0;
}
