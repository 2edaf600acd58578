/*
 * Plays a scripted tone as microphone input: the engine object forwards to a reference-counted
 * core that the tap thread and the device registry also use. start() binds the core to an input,
 * freezes its format and start time, and launches a thread that paces blocks by the host clock and
 * hands them to the installed tap. stop(), or the registry reporting a changed input, clears the
 * running flag and wakes that thread. One mutex guards this state and is released before tap,
 * observer or registry is called.
 */
#include "platform/synthetic/synthetic_audio_engine.h"

#include <condition_variable>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/platform_error.h"
#include "platform/synthetic/synthetic_clock.h"
#include "platform/synthetic/tone.h"
#include "platform/thread_reaper.h"

namespace orvo::synthetic {
namespace {

constexpr uint32_t kDefaultTapFrames = 4096;
constexpr uint32_t kMaxTapFrames = 1u << 16;

// Shared between the engine object, its tap thread and the device registry, so none of them
// can outlive the state it touches.
class EngineCore final : public InputBinding, public std::enable_shared_from_this<EngineCore> {
public:
    EngineCore(std::weak_ptr<SyntheticDevices> devices, MicrophoneScript script)
        : devices_(std::move(devices)), script_(std::move(script)) {}

    bool hasInputAudioUnit() const { return !script_.noAudioUnit; }

    // A running engine is reported ahead of an unknown device, and either refusal keeps the
    // earlier selection. The UID is stored, and start() hands it to the registry anew.
    int32_t setInputDevice(uint32_t deviceID) {
        auto devices = devices_.lock();
        std::optional<ResolvedInput> in = devices ? devices->pluggedInput(deviceID) : std::nullopt;
        MutexLock lock(mutex_);
        if (running_) return kCannotDoInCurrentContextStatus;
        if (!in) return kInvalidDeviceStatus;
        selectedUID_ = in->uid;
        return 0;
    }

    // While running, this is the format fixed by start(), so it matches the delivered blocks.
    // Otherwise the selection is resolved afresh, with the script's format as the fallback.
    AudioFormat inputHardwareFormat() const {
        std::optional<std::string> uid;
        {
            MutexLock lock(mutex_);
            if (running_) return format_;
            uid = selectedUID_;
        }
        auto devices = devices_.lock();
        std::optional<ResolvedInput> in = devices ? devices->resolve(uid) : std::nullopt;
        return in ? in->format : script_.hardwareFormat;
    }

    void installTap(uint32_t bufferFrames, AudioEngine::TapBlock block) {
        if (bufferFrames == 0) bufferFrames = kDefaultTapFrames;
        if (bufferFrames > kMaxTapFrames) throw PlatformError("Tap buffer size is too large", "com.apple.coreaudio.avfaudio", -10868);
        auto tap = std::make_shared<const AudioEngine::TapBlock>(std::move(block));
        MutexLock lock(mutex_);
        tap_ = std::move(tap);
        // run() reads the size once as its thread begins but picks up tap_ for each block, so a
        // tap swapped in mid-run is served at the old size.
        tapFrames_ = bufferFrames;
    }

    void removeTap() {
        // Declared before the lock, so it is destroyed after the unlock: the block's captures are
        // not released under mutex_.
        std::shared_ptr<const AudioEngine::TapBlock> old;
        MutexLock lock(mutex_);
        old.swap(tap_);
    }

    void start() {
        MutexLock starting(startMutex_);
        if (script_.startError) throw PlatformError(*script_.startError, "com.apple.coreaudio.avfaudio", -10868);
        auto devices = devices_.lock();
        if (!devices) throw PlatformError(kEngineStartFailure, "com.apple.coreaudio.avfaudio", -10868);
        std::thread finished;
        std::optional<std::string> uid;
        {
            MutexLock lock(mutex_);
            if (running_) return;
            finished = std::move(thread_);  // a thread stopped by a configuration change
            uid = selectedUID_;
        }
        // Joined with mutex_ free, because the ending thread needs that mutex to see that it
        // should return.
        joinUnlessSelf(finished);
        std::optional<ResolvedInput> in = devices->attach(shared_from_this(), uid);
        if (!in) throw PlatformError(kEngineStartFailure, "com.apple.coreaudio.avfaudio", -10868);
        {
            MutexLock lock(mutex_);
            running_ = true;
            // Retires an older thread when its own tap calls stop() and then start(): running_ is
            // true again when it looks, but its number, say 1, no longer equals 2.
            ++generation_;
            format_ = in->format;
            input_ = *in;
            startNanos_ = hostClockNanos();
            // The thread holds a reference to the core, so the core survives an engine destroyed
            // from inside its own tap.
            thread_ = std::thread([self = shared_from_this(), generation = generation_] { self->run(generation); });
        }
        devices->noteEngineStarted();
    }

    // The tap and the selected device are kept for the next start(). The join waits for a block
    // already being delivered, which clearing the flag alone would not do.
    void stop() {
        std::thread t;
        {
            MutexLock lock(mutex_);
            running_ = false;
            t = std::move(thread_);
        }
        cv_.notify_all();
        if (auto devices = devices_.lock()) devices->detach(this);
        joinUnlessSelf(t);
        // A wedged audio server: delivery has ended, but the call never comes back.
        while (script_.stopHangs) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    void setObserver(std::function<void()> observer) {
        auto fn = observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
        MutexLock lock(mutex_);
        observer_ = std::move(fn);
    }

    void inputConfigurationChanged() override {
        std::shared_ptr<const std::function<void()>> observer;
        {
            MutexLock lock(mutex_);
            // The first report clears running_, so a second one in the same run, or one after
            // stop(), does not reach the observer.
            if (!running_) return;
            running_ = false;  // the tap thread ends on its own; start() or stop() joins it
            observer = observer_;
        }
        cv_.notify_all();
        if (observer && *observer) (*observer)();
    }

private:
    // A thread cannot join itself, so a call from the tap passes the handle to joinLater. An empty
    // handle, as before the first start, is skipped.
    static void joinUnlessSelf(std::thread& t) {
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id()) joinLater(std::move(t));  // stop() from inside the tap
        else t.join();
    }

    void run(uint64_t generation) {
        nameThisThread("orvo.synmic");
        AudioFormat format;
        ResolvedInput input;
        int64_t startNanos;
        uint32_t frames;
        {
            MutexLock lock(mutex_);
            format = format_;
            input = input_;
            startNanos = startNanos_;
            frames = tapFrames_;
        }
        const int64_t rate = int64_t(format.sampleRate);
        const uint32_t channels = format.channels;
        const ToneGenerator tone(input.tone, format.sampleRate, tonePhaseAtHostNanos(input.tone.frequency, startNanos));
        std::vector<float> samples(size_t(frames) * channels);
        // Planar audio needs one pointer per channel into the same allocation: with 2 channels of
        // 4096 frames, the second starts at sample 4096.
        std::vector<const float*> pointers(format.interleaved ? 1 : channels);
        for (size_t c = 0; c < pointers.size(); ++c) pointers[c] = samples.data() + c * frames;
        // The view points at these locals and the samples are overwritten by later blocks, so a
        // tap must copy what it keeps.
        AudioPCMBufferView view{&format, pointers.data(), frames};
        // Host time of sample n, exact to the nanosecond for any rate.
        auto nanosAt = [&](int64_t n) { return startNanos + int64_t(__int128(n) * 1000000000 / rate); };

        for (int64_t block = 0;; ++block) {
            const int64_t first = block * frames;
            std::shared_ptr<const AudioEngine::TapBlock> tap;
            {
                MutexLock lock(mutex_);
                auto live = [&] { return running_ && generation_ == generation; };
                // A block is due once its last sample has passed, but is stamped with its first.
                // At 44100 Hz and 4096 frames, block 1 is stamped start + 92879818 ns and due at
                // start + 185759637 ns. A late thread finds the deadline past and goes on at once,
                // so it catches up without dropping blocks.
                cv_.wait_until(mutex_, steadyFromHostNanos(nanosAt(first + frames)), [&] { return !live(); });
                if (!live()) return;
                tap = tap_;
            }
            // Without a tap the block is still counted, so a tap installed later gets correct
            // times.
            if (!tap || !*tap) continue;
            if (format.interleaved) tone.fillInterleaved(samples.data(), channels, frames, first);
            else tone.fillPlanar(samples.data(), frames, channels, frames, first);
            (*tap)(view, AudioTime{true, uint64_t(nanosAt(first))});
        }
    }

    std::weak_ptr<SyntheticDevices> devices_;
    const MicrophoneScript script_;
    Mutex startMutex_;  // serialises start() only; never held while calling out
    mutable Mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<std::string> selectedUID_;
    std::shared_ptr<const AudioEngine::TapBlock> tap_;
    uint32_t tapFrames_ = kDefaultTapFrames;
    std::shared_ptr<const std::function<void()>> observer_;
    bool running_ = false;
    uint64_t generation_ = 0;
    AudioFormat format_;
    ResolvedInput input_;
    int64_t startNanos_ = 0;
    std::thread thread_;
};

class SyntheticAudioEngine final : public AudioEngine {
public:
    SyntheticAudioEngine(std::weak_ptr<SyntheticDevices> devices, const MicrophoneScript& script)
        : core_(std::make_shared<EngineCore>(std::move(devices), script)) {}
    ~SyntheticAudioEngine() override {
        // Cleared before stopping, so a device event arriving during shutdown finds no observer to
        // call.
        core_->setObserver({});
        core_->stop();
    }

    bool hasInputAudioUnit() const override { return core_->hasInputAudioUnit(); }
    int32_t setInputDevice(uint32_t deviceID) override { return core_->setInputDevice(deviceID); }
    AudioFormat inputHardwareFormat() const override { return core_->inputHardwareFormat(); }
    void installTap(uint32_t bufferFrames, TapBlock block) override { core_->installTap(bufferFrames, std::move(block)); }
    void removeTap() override { core_->removeTap(); }
    void prepare() override {}
    void start() override { core_->start(); }
    void stop() override { core_->stop(); }
    void setConfigurationChangeObserver(std::function<void()> observer) override { core_->setObserver(std::move(observer)); }

private:
    std::shared_ptr<EngineCore> core_;
};

}  // namespace

// The script is copied into the core, but the registry is held weakly: once it is gone, start()
// throws.
std::unique_ptr<AudioEngine> makeSyntheticAudioEngine(std::weak_ptr<SyntheticDevices> devices,
                                                      const MicrophoneScript& script) {
    return std::make_unique<SyntheticAudioEngine>(std::move(devices), script);
}

}  // namespace orvo::synthetic
