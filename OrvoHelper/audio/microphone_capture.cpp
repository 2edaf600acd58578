#include "audio/microphone_capture.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "audio/mic_tap.h"
#include "orvo/realtime_audio_mixer.h"
#include "platform/log.h"
#include "protocol/errors.h"

namespace orvo {
namespace {

const AudioFormat kMicTargetFormat{48000.0, 1, false};
constexpr auto kReconnectPause = std::chrono::milliseconds(500);
constexpr int kReconnectAttempts = 3;
constexpr auto kReturnPoll = std::chrono::milliseconds(1000);

std::shared_ptr<RealtimeAudioMixer> makeMixer() {
    return std::make_shared<RealtimeAudioMixer>(48000.0, 48000, 0.05, true);
}

// What one installed tap uses; owned by the tap block, so the block never reads fields that a
// command may be replacing. Runs on the engine's thread only.
struct TapContext {
    std::weak_ptr<MicrophoneCapture> owner;
    std::shared_ptr<AudioConverter> converter;
    std::shared_ptr<RealtimeAudioMixer> mixer;
    std::vector<float> output;
};

void runTap(TapContext& ctx, const AudioPCMBufferView& buffer, const AudioTime& time) {
    auto owner = ctx.owner.lock();
    if (!owner || !owner->isEnabled() || !ctx.converter || !buffer.format) return;
    uint32_t capacity = convertedCapacity(buffer.frameLength, buffer.format->sampleRate);
    if (capacity == 0) return;
    if (ctx.output.size() < capacity) ctx.output.resize(capacity);  // grows to the largest block, then stays
    int64_t frames = ctx.converter->convert(buffer, ctx.output.data(), capacity);
    if (frames <= 0 || !time.hostTimeValid) return;
    owner->levels().analyzeFloats(ctx.output.data(), frames);
    if (ctx.mixer) ctx.mixer->addMicSamples(ctx.output.data(), frames, time.hostTimeSeconds());
}

// Sleeps `d`; false when `stop` fired first.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
    Completion<bool>().wait(stop, d);  // delivered by nobody: only the stop cuts the wait short
    return !stop.stop_requested();
}

}  // namespace

MicrophoneCapture::MicrophoneCapture(AudioDeviceServices& audio, ResponseSink& sink, Executor& executor,
                                     DeviceLister listInputs)
    : audio_(audio), sink_(sink), executor_(executor), listInputs_(std::move(listInputs)) {}

MicrophoneCapture::~MicrophoneCapture() { stop(true); }

bool MicrophoneCapture::isCapturing() const {
    MutexLock lock(lock_);
    return engine_ != nullptr;
}

std::shared_ptr<RealtimeAudioMixer> MicrophoneCapture::mixer() const {
    MutexLock lock(lock_);
    return mixer_;
}

void MicrophoneCapture::prepareMixer(bool fresh) {
    {
        MutexLock lock(lock_);
        if (mixer_ && !fresh) return;
    }
    // Made outside the lock: the sample path reads the mixer under it.
    std::shared_ptr<RealtimeAudioMixer> made = makeMixer();
    std::shared_ptr<RealtimeAudioMixer> old;
    {
        MutexLock lock(lock_);
        if (mixer_ && !fresh) return;  // another command made one meanwhile
        old = std::exchange(mixer_, std::move(made));
    }
}

void MicrophoneCapture::releaseMixer(bool keep) {
    std::shared_ptr<RealtimeAudioMixer> held;
    {
        MutexLock lock(lock_);
        held = keep ? mixer_ : std::move(mixer_);
    }
    if (held) held->reset();
}

void MicrophoneCapture::setup(std::optional<uint32_t> targetDeviceID) {
    AuthorizationStatus status = audio_.microphoneAuthorizationStatus();
    if (status == AuthorizationStatus::restricted || status == AuthorizationStatus::denied)
        throw RecorderError(RecorderErrorCode::microphonePermissionDenied);
    if (status == AuthorizationStatus::notDetermined && !audio_.requestMicrophoneAccess())
        throw RecorderError(RecorderErrorCode::microphonePermissionDenied);
    recorderLog().info("Microphone permission granted");

    std::shared_ptr<RealtimeAudioMixer> mix = mixer();
    if (!mix) return;

    std::shared_ptr<AudioEngine> engine = audio_.makeEngine();
    engine->prepare();
    if (targetDeviceID) {
        if (!engine->hasInputAudioUnit()) throw DomainError("MicError", 1, "Audio unit not available after prepare");
        int32_t rc = engine->setInputDevice(*targetDeviceID);
        if (rc != 0) throw DomainError("MicError", 2, "Failed to set audio device: " + std::to_string(rc));
    }
    AudioFormat hw = engine->inputHardwareFormat();
    char text[160];
    std::snprintf(text, sizeof text, "Mic HW format: rate=%.1f ch=%u interleaved=%s echoCancellation=%s",
                  hw.sampleRate, hw.channels, hw.interleaved ? "true" : "false",
                  mix->isEchoCancellationAvailable() ? "true" : "false");
    sink_.send(Response::debug(text));

    std::shared_ptr<AudioConverter> converter = makeAudioConverter(hw, kMicTargetFormat);
    {
        MutexLock lock(lock_);
        converter_ = converter;
    }
    auto ctx = std::make_shared<TapContext>();
    ctx->owner = weak_from_this();
    ctx->converter = converter;
    ctx->mixer = mix;
    ctx->output.resize(8192);
    engine->installTap(4096, [ctx](const AudioPCMBufferView& b, const AudioTime& t) { runTap(*ctx, b, t); });
    engine->start();

    std::weak_ptr<MicrophoneCapture> weak = weak_from_this();
    engine->setConfigurationChangeObserver([weak] {
        if (auto self = weak.lock()) self->handleConfigurationChange();
    });
    std::shared_ptr<AudioEngine> replaced;
    {
        MutexLock lock(lock_);
        replaced = std::exchange(engine_, engine);
    }
    // Callers stop capture before a new setup; an engine that is still running (a reconnect that
    // finished after a newer one began) must not go on unowned.
    if (replaced) {
        replaced->setConfigurationChangeObserver({});
        replaced->removeTap();
        replaced->stop();
    }
    sink_.send(Response::debug("AVAudioEngine mic capture started at 48kHz mono"));
}

void MicrophoneCapture::stop(bool cancelReconnect) {
    std::shared_ptr<Task> reconnect;
    std::shared_ptr<AudioEngine> engine;
    std::shared_ptr<RealtimeAudioMixer> mix;
    {
        MutexLock lock(lock_);
        if (cancelReconnect) reconnect = std::move(reconnectTask_);
        engine = std::move(engine_);
        converter_.reset();
        mix = mixer_;
    }
    std::shared_ptr<AudioEngine> reconnected;
    if (reconnect) {
        reconnect->requestStop();
        reconnect->join();  // a sequence in the middle of a setup finishes it first
        MutexLock lock(lock_);
        reconnected = std::move(engine_);
        converter_.reset();
    }
    for (const auto& e : {engine, reconnected}) {
        if (!e) continue;
        e->setConfigurationChangeObserver({});
        e->removeTap();
        e->stop();
    }
    if (mix) mix->micStopped();
}

void MicrophoneCapture::handleConfigurationChange() {
    {
        MutexLock lock(lock_);
        if (reconnectTask_) reconnectTask_->requestStop();
    }
    recorderLog().info("Audio configuration changed \u2014 scheduling mic reconnect");
    stop(false);
    std::weak_ptr<MicrophoneCapture> weak = weak_from_this();
    auto task = spawn(executor_, [weak](std::stop_token stop) {
        if (auto self = weak.lock()) self->reconnect(stop);
    }, "orvo.micreconn");
    MutexLock lock(lock_);
    reconnectTask_ = std::move(task);
}

void MicrophoneCapture::reconnect(std::stop_token stop) {
    const Logger& log = recorderLog();
    if (!pause(stop, kReconnectPause)) return;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        if (stop.stop_requested()) return;
        std::vector<AudioDeviceInfo> devices = listInputs_();
        std::string of = std::to_string(attempt) + "/" + std::to_string(kReconnectAttempts);
        if (devices.empty()) {
            log.error("No audio input devices available (attempt " + of + ")");
            if (attempt < kReconnectAttempts) {
                if (!pause(stop, kReconnectPause)) return;
                continue;
            }
            setEnabled(false);
            Response lost;
            lost.type = "mic-lost";
            sink_.send(lost);
            awaitReturn(stop);
            return;
        }
        try {
            setup(std::nullopt);
            if (stop.stop_requested()) return;
            sink_.send(Response::withState("mic-reconnected", "Switched to " + devices.front().name));
            log.info("Mic reconnected to " + devices.front().name);
            return;
        } catch (const std::exception& e) {
            log.error("Mic reconnect attempt " + of + " failed: " + e.what());
            if (attempt == kReconnectAttempts) {
                setEnabled(false);
                sink_.send(Response::withState("mic-lost", "All reconnect attempts failed"));
                return;
            }
            if (!pause(stop, kReconnectPause)) return;
        }
    }
}

// No input device is left (unplugged, or the sound server went away): the microphone comes back
// once one shows again, until the sequence is cancelled by a stop, toggle or switch.
void MicrophoneCapture::awaitReturn(std::stop_token stop) {
    bool logged = false;
    while (pause(stop, kReturnPoll)) {
        std::vector<AudioDeviceInfo> devices = listInputs_();
        if (devices.empty()) continue;
        try {
            setup(std::nullopt);
        } catch (const std::exception& e) {
            if (!logged) recorderLog().error(std::string("Mic not back yet: ") + e.what());
            logged = true;
            continue;
        }
        if (stop.stop_requested()) return;
        setEnabled(true);
        sink_.send(Response::withState("mic-reconnected", "Switched to " + devices.front().name));
        recorderLog().info("Mic reconnected to " + devices.front().name);
        return;
    }
}

}  // namespace orvo
