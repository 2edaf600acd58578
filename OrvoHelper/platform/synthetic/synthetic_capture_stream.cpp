#include "platform/synthetic/synthetic_capture_stream.h"

#include <condition_variable>
#include <limits>
#include <thread>
#include <utility>

#include "orvo/thread_annotations.h"
#include "platform/capture_outputs.h"
#include "platform/host_clock.h"
#include "platform/pixel_buffer.h"
#include "platform/platform_error.h"
#include "platform/sample_buffer.h"
#include "platform/synthetic/synthetic_clock.h"
#include "platform/synthetic/test_pattern.h"
#include "platform/synthetic/tone.h"
#include "platform/thread_reaper.h"

namespace orvo::synthetic {
namespace {

constexpr int64_t kMaxDimension = 16384;
// Frames sit in the consumer's encoder queue for a while; the pool holds that many beyond the
// configured queue depth before the stream starts skipping frames.
constexpr size_t kDownstreamFrames = 8;
constexpr size_t kAudioPoolBlocks = 16;
// Audio more than this far behind (a stalled process) restarts at the present, leaving a gap.
constexpr double kMaxAudioLagSeconds = 0.5;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

const char* const kNotRunning = "The stream is not running";

void postCompletion(std::function<void(std::optional<std::string>)> completion, std::optional<std::string> error) {
    if (!completion) return;
    joinLater(std::thread([completion = std::move(completion), error = std::move(error)] { completion(error); }));
}

class SyntheticCaptureStream final : public CaptureStream, public std::enable_shared_from_this<SyntheticCaptureStream> {
public:
    SyntheticCaptureStream(const StreamConfiguration& config, std::weak_ptr<CaptureStreamDelegate> delegate,
                           const CaptureScript& script, std::optional<ScriptedFailure> failure)
        : config_(config), delegate_(std::move(delegate)), script_(script), failure_(std::move(failure)),
          core_(std::make_shared<Core>(config, script)) {}

    // Does not wait for the delivery thread (the reaper joins it): it holds only shared state and the stream weakly, and a
    // caller releasing the stream while holding a lock its outputs take must not deadlock. A stop
    // already requested still gets its completion.
    ~SyntheticCaptureStream() override {
        {
            MutexLock lock(core_->mutex);
            if (core_->state == State::running) core_->state = State::stopping;
            core_->outputs.close();
        }
        core_->cv.notify_all();
        joinLater(std::move(thread_));
    }

    void addStreamOutput(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind) override {
        if (!output) throw PlatformError("The stream output is missing", "SCStreamErrorDomain", -3801);
        if (kind != SampleKind::screen && kind != SampleKind::audio)
            throw PlatformError("This stream delivers no samples of that kind", "SCStreamErrorDomain", -3801);
        if (!core_->outputs.add(output, kind))
            throw PlatformError("The stream has too many outputs for this kind of sample", "SCStreamErrorDomain", -3801);
    }

    void startCapture() override {
        if (script_.startError) throw PlatformError(*script_.startError, "SCStreamErrorDomain", -3802);
        MutexLock lock(core_->mutex);
        if (core_->state != State::created)
            throw PlatformError("The stream has already been started", "SCStreamErrorDomain", -3808);
        core_->state = State::running;
        core_->startTicks = hostNowTicks();
        thread_ = std::thread([core = core_, self = weak_from_this(), delegate = delegate_, failure = failure_,
                               config = config_, script = script_] { run(core, self, delegate, failure, config, script); });
        // Returns once the first frame is out, as a compositor's stream answers with its first
        // picture: a recording that has started has its first frame.
        core_->cv.wait(core_->mutex,
                       [&] { return core_->threadStarted && (core_->firstFrameOut || script_.noScreenFrames); });
    }

    void stopCapture(std::function<void(std::optional<std::string>)> completion) override {
        {
            MutexLock lock(core_->mutex);
            if (core_->state == State::running) {
                core_->state = State::stopping;
                core_->completion = std::move(completion);
                core_->outputs.close();
            }
        }
        core_->cv.notify_all();
        if (completion) postCompletion(std::move(completion), std::string(kNotRunning));
    }

private:
    enum class State { created, running, stopping, stopped, failed };

    // State shared with the delivery thread, which may outlive the stream object by a little
    // when the last owner lets go of it from inside a callback.
    struct Core {
        Core(const StreamConfiguration& config, const CaptureScript& script)
            : pixels(int(config.width), int(config.height), size_t(std::max(config.queueDepth, 1)) + kDownstreamFrames),
              audio(script.audioBlockFrames, uint32_t(config.channelCount), kAudioPoolBlocks),
              stopHangs(script.stopHangs) {}
        Mutex mutex;
        std::condition_variable_any cv;
        State state = State::created;
        bool threadStarted = false;
        bool firstFrameOut = false;  // frame 0 handed over (or skipped), or delivery over
        int64_t startTicks = 0;
        CaptureOutputs outputs;  // closed once a stop is requested
        std::function<void(std::optional<std::string>)> completion;
        PixelBufferPool pixels;
        AudioBlockPool audio;
        const bool stopHangs;
    };

    static void run(const std::shared_ptr<Core>& core, const std::weak_ptr<SyntheticCaptureStream>& self,
                    const std::weak_ptr<CaptureStreamDelegate>& delegate, const std::optional<ScriptedFailure>& failure,
                    const StreamConfiguration& config, const CaptureScript& script);

    StreamConfiguration config_;
    std::weak_ptr<CaptureStreamDelegate> delegate_;
    CaptureScript script_;
    std::optional<ScriptedFailure> failure_;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

void SyntheticCaptureStream::run(const std::shared_ptr<Core>& core, const std::weak_ptr<SyntheticCaptureStream>& selfRef,
                                 const std::weak_ptr<CaptureStreamDelegate>& delegate,
                                 const std::optional<ScriptedFailure>& failure, const StreamConfiguration& config,
                                 const CaptureScript& script) {
    nameThisThread("orvo.syncapture");
    int64_t start;
    {
        MutexLock lock(core->mutex);
        start = core->startTicks;
        core->threadStarted = true;
    }
    core->cv.notify_all();

    CMTime interval = config.minimumFrameInterval;
    if (!interval.isNumeric() || interval.value <= 0) interval = CMTime::make(1, 60);
    const int64_t frameStep = std::max<int64_t>(1, hostTicksFromTime(interval));
    const double intervalSeconds = interval.seconds();

    const int64_t rate = config.sampleRate;
    const uint32_t channels = uint32_t(config.channelCount);
    const uint32_t blockFrames = script.audioBlockFrames;
    const int64_t audioStep = int64_t(blockFrames) * (kHostTimescale / rate);
    const AudioStreamDescription asbd = AudioStreamDescription::float32(double(rate), channels, !script.planarAudio);
    const ToneGenerator tone(script.systemTone, double(rate), tonePhaseAtHostTicks(script.systemTone.frequency, start));
    const int64_t failAt = failure ? start + hostTimeFromSeconds(failure->seconds).value : kNever;

    int64_t frameIndex = 0;
    int64_t audioBlock = 0;
    bool failed = false;
    bool firstFrameOut = false;
    auto markFirstFrameOut = [&] {
        if (std::exchange(firstFrameOut, true)) return;
        {
            MutexLock lock(core->mutex);
            core->firstFrameOut = true;
        }
        core->cv.notify_all();
    };
    while (true) {
        const int64_t nextFrame = script.noScreenFrames ? kNever : start + frameIndex * frameStep;
        const int64_t nextAudio = config.capturesAudio ? start + (audioBlock + 1) * audioStep : kNever;
        const int64_t wake = std::min({nextFrame, nextAudio, failAt});
        {
            MutexLock lock(core->mutex);
            auto stopped = [&] { return core->state != State::running; };
            // Nothing ever due (no frames, no audio, no failure): only the stop wakes it.
            if (wake == kNever) core->cv.wait(core->mutex, stopped);
            else core->cv.wait_until(core->mutex, steadyFromHostTicks(wake), stopped);
            if (core->state != State::running) break;
        }
        const int64_t now = hostNowTicks();
        // Whatever is due, in time order; a failure at the same instant comes first.
        if (failAt <= now && failAt <= nextFrame && failAt <= nextAudio) {
            MutexLock lock(core->mutex);
            if (core->state == State::running) {
                core->state = State::failed;
                failed = true;
            }
            break;
        }
        if (nextAudio <= now && nextAudio <= nextFrame) {
            if (now - nextAudio > hostTimeFromSeconds(kMaxAudioLagSeconds).value)
                audioBlock = (now - start) / audioStep - 1;
            const int64_t first = audioBlock * int64_t(blockFrames);
            const CMTime pts = CMTime::make(start + audioBlock * audioStep, kHostTimescale);
            ++audioBlock;
            CaptureOutputs::Targets receivers = core->outputs.collect(SampleKind::audio);
            if (receivers.empty()) continue;
            AudioBlockRef block = core->audio.acquire();
            if (!block) continue;
            block->setFrames(blockFrames);
            if (script.planarAudio) tone.fillPlanar(block->data(), blockFrames, channels, blockFrames, first);
            else tone.fillInterleaved(block->data(), channels, blockFrames, first);
            receivers.deliver(SampleBuffer::audio(std::move(block), asbd, pts), SampleKind::audio);
            continue;
        }
        if (nextFrame <= now) {
            // A whole interval late: those ticks are gone, as on a busy machine.
            if (now - nextFrame >= frameStep) frameIndex = (now - start) / frameStep;
            const int64_t index = frameIndex++;
            CaptureOutputs::Targets receivers = core->outputs.collect(SampleKind::screen);
            PixelBufferRef buffer;
            if (!receivers.empty()) buffer = core->pixels.acquire();
            if (buffer) {
                const double seconds = double(index) * intervalSeconds;
                drawTestPattern(*buffer, uint32_t(index), seconds);
                std::optional<FrameStatus> status;
                if (!script.noStatusAttachment) status = script.statusAt(seconds);
                receivers.deliver(
                    SampleBuffer::screenFrame(std::move(buffer), CMTime::make(start + index * frameStep, kHostTimescale),
                                              interval, status),
                    SampleKind::screen);
            }
            markFirstFrameOut();
        }
    }
    markFirstFrameOut();  // a start still waiting (a failure at once) goes on

    if (failed) {
        if (auto d = delegate.lock())
            if (auto self = selfRef.lock()) d->streamDidStopWithError(*self, failure->error);
        return;
    }
    std::function<void(std::optional<std::string>)> completion;
    {
        MutexLock lock(core->mutex);
        core->state = State::stopped;
        completion.swap(core->completion);
    }
    if (completion && !core->stopHangs) completion(std::nullopt);
}

}  // namespace

std::shared_ptr<CaptureStream> makeSyntheticCaptureStream(const ContentFilter& filter,
                                                          const StreamConfiguration& config,
                                                          std::weak_ptr<CaptureStreamDelegate> delegate,
                                                          const CaptureScript& script,
                                                          std::optional<ScriptedFailure> failure) {
    if (config.width <= 0 || config.height <= 0 || config.width > kMaxDimension || config.height > kMaxDimension)
        throw PlatformError("The stream configuration has an invalid size " + std::to_string(config.width) + "x" +
                                std::to_string(config.height),
                            "SCStreamErrorDomain", -3801);
    if (config.pixelFormat != kPixelFormatBGRA)
        throw PlatformError("The stream configuration asks for an unsupported pixel format", "SCStreamErrorDomain", -3801);
    if (config.capturesAudio) {
        if (config.sampleRate <= 0 || kHostTimescale % config.sampleRate != 0)
            throw PlatformError("The stream configuration asks for an unsupported audio sample rate " +
                                    std::to_string(config.sampleRate),
                                "SCStreamErrorDomain", -3801);
        if (config.channelCount < 1 || config.channelCount > 8)
            throw PlatformError("The stream configuration asks for an unsupported channel count " +
                                    std::to_string(config.channelCount),
                                "SCStreamErrorDomain", -3801);
    }
    return std::make_shared<SyntheticCaptureStream>(config, std::move(delegate), script, std::move(failure));
}

}  // namespace orvo::synthetic
