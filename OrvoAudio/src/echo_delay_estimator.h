#pragma once
// Echo path delay found from the signals themselves: how much later the far end
// (render) shows up in the microphone (capture).
//
// Generalised cross-correlation with phase transform (GCC-PHAT) of the last second
// of the microphone against the last two seconds of the far end, both decimated to
// 4 kHz, every quarter second. A result counts only when its peak stands well clear
// of the rest of the correlation, and the estimate moves only when two results, each
// within a second of the one before, agree on a value more than 20 ms away from it
// (three for the first value):
// silence, double talk and a far end without echo leave it where it is.
//
// Not thread-safe: one caller at a time (the echo canceller's handle). Everything
// is allocated by the constructor; adding frames never allocates.

#include <cstddef>
#include <cstdint>
#include <memory>

struct AVTXContext;

namespace orvo {

class EchoDelayEstimator {
 public:
  // Delays looked for: 0 to this many milliseconds.
  static constexpr int kMaxDelayMs = 1000;

  // sampleRate: 8000, 16000, 32000 or 48000 (frames of sampleRate / 100 samples).
  // Throws std::bad_alloc, or std::runtime_error when the transform cannot be set up.
  explicit EchoDelayEstimator(int sampleRate);
  ~EchoDelayEstimator();
  EchoDelayEstimator(const EchoDelayEstimator&) = delete;
  EchoDelayEstimator& operator=(const EchoDelayEstimator&) = delete;

  // One 10 ms far-end frame (mono), before the capture frame of the same moment.
  void addRender(const float* frame);
  // One 10 ms microphone frame (mono) as captured, before echo cancellation.
  // Returns true when the estimate changed with this frame.
  bool addCapture(const float* frame);

  // Current estimate in milliseconds, -1 until one has been found.
  int delayMs() const { return delayMs_; }

 private:
  // Low-pass FIR evaluated only at the kept samples: one frame in, 40 samples out.
  class Decimator {
   public:
    Decimator(int factor, int frameSize);
    void run(const float* frame, float* out);

   private:
    int factor_;
    int frameSize_;
    int taps_;
    std::unique_ptr<float[]> coefficients_;
    std::unique_ptr<float[]> buffer_;  // taps - 1 samples of history, then the frame
  };

  struct TxDeleter {
    void operator()(AVTXContext* ctx) const;
  };
  struct AlignedDeleter {
    void operator()(void* p) const;
  };
  using Tx = std::unique_ptr<AVTXContext, TxDeleter>;
  using TxFunction = void (*)(AVTXContext*, void*, void*, std::ptrdiff_t);
  using Aligned = std::unique_ptr<float, AlignedDeleter>;

  static void store(float* ring, int ringSize, std::int64_t& count, float* samples);
  void update();
  void decide(double delayMs);

  Decimator renderDecimator_;
  Decimator captureDecimator_;
  // Decimated histories: power-of-two rings indexed by the running sample count.
  std::unique_ptr<float[]> renderRing_;
  std::unique_ptr<float[]> captureRing_;
  std::int64_t renderCount_ = 0;
  std::int64_t captureCount_ = 0;
  int framesSinceUpdate_ = 0;

  Tx forward_;
  Tx inverse_;
  TxFunction forwardFn_ = nullptr;
  TxFunction inverseFn_ = nullptr;
  Aligned time_;         // transform input, then the correlation
  Aligned renderSpec_;   // complex bins of the far end
  Aligned captureSpec_;  // complex bins of the microphone
  std::unique_ptr<float[]> envelope_;    // correlation energy around each lag
  std::unique_ptr<bool[]> usableLag_;    // lags where both signals overlap with energy
  std::unique_ptr<double[]> renderBlocks_;   // energy per 10 ms of the far-end span
  std::unique_ptr<double[]> captureBlocks_;  // energy per 10 ms of the microphone span
  std::unique_ptr<double[]> overlap_;        // per 10 ms of lag

  int delayMs_ = -1;
  double candidateMs_ = 0.0;
  int candidateAge_ = 0;  // updates since the candidate was last seen; 0: none
  int candidateVotes_ = 0;
};

}  // namespace orvo
