// Microphone capture: engine, tap converting to 48 kHz mono, and the reconnect sequence after a
// hardware configuration change.
#include <cstdio>
#include <vector>

#include "audio/mic_tap.h"
#include "orvo/realtime_audio_mixer.h"
#include "platform/log.h"
#include "platform/platform_error.h"
#include "recorder/screen_recorder.h"

namespace orvo {
namespace {

const AudioFormat kMicTargetFormat{48000.0, 1, false};

// What one installed tap needs; owned by the tap block, so the block never reads recorder
// fields that a command may be replacing.
struct TapContext {
    std::weak_ptr<ScreenRecorder> recorder;
    std::shared_ptr<AudioConverter> converter;
    std::shared_ptr<RealtimeAudioMixer> mixer;
    std::vector<float> output;
};

void runTap(TapContext& ctx, const AudioPCMBufferView& buffer, const AudioTime& time) {
    auto recorder = ctx.recorder.lock();
    if (!recorder || !recorder->isMicEnabled || !ctx.converter || !buffer.format) return;
    uint32_t capacity = convertedCapacity(buffer.frameLength, buffer.format->sampleRate);
    if (capacity == 0) return;
    if (ctx.output.size() < capacity) ctx.output.resize(capacity);  // grows to the largest block, then stays
    int64_t frames = ctx.converter->convert(buffer, ctx.output.data(), capacity);
    if (frames <= 0 || !time.hostTimeValid) return;
    recorder->micAnalyzer.analyzeFloats(ctx.output.data(), frames);
    if (ctx.mixer) ctx.mixer->addMicSamples(ctx.output.data(), frames, time.hostTimeSeconds());
}

}  // namespace

void ScreenRecorder::setupMicrophone(std::optional<uint32_t> targetDeviceID) {
    AudioDeviceServices& audio = platform().audio();
    AuthorizationStatus status = audio.microphoneAuthorizationStatus();
    if (status == AuthorizationStatus::restricted || status == AuthorizationStatus::denied)
        throw RecorderError(RecorderErrorCode::microphonePermissionDenied);
    if (status == AuthorizationStatus::notDetermined && !audio.requestMicrophoneAccess())
        throw RecorderError(RecorderErrorCode::microphonePermissionDenied);
    recorderLog().info("Microphone permission granted");

    std::shared_ptr<RealtimeAudioMixer> mixer;
    {
        std::lock_guard lock(sampleLock_);
        mixer = audioMixer;
    }
    if (!mixer) return;

    std::shared_ptr<AudioEngine> engine = audio.makeEngine();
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
                  mixer->isEchoCancellationAvailable() ? "true" : "false");
    sendResponse(Response::debug(text));

    std::shared_ptr<AudioConverter> converter = makeAudioConverter(hw, kMicTargetFormat);
    {
        std::lock_guard lock(micLock_);
        audioConverter = converter;
    }
    auto ctx = std::make_shared<TapContext>();
    ctx->recorder = weak_from_this();
    ctx->converter = converter;
    ctx->mixer = mixer;
    ctx->output.resize(8192);
    engine->installTap(4096, [ctx](const AudioPCMBufferView& b, const AudioTime& t) { runTap(*ctx, b, t); });
    engine->start();

    std::weak_ptr<ScreenRecorder> weak = weak_from_this();
    engine->setConfigurationChangeObserver([weak] {
        if (auto self = weak.lock()) self->handleAudioConfigurationChange();
    });
    {
        std::lock_guard lock(micLock_);
        audioEngine = engine;
        audioConfigObserver = true;
    }
    sendResponse(Response::debug("AVAudioEngine mic capture started at 48kHz mono"));
}

void ScreenRecorder::stopMicrophoneCapture(bool cancelReconnect) {
    std::shared_ptr<AudioEngine> engine;
    {
        std::lock_guard lock(micLock_);
        if (cancelReconnect && micReconnectTask) {
            micReconnectTask->cancel();
            micReconnectTask.reset();
        }
        engine = std::move(audioEngine);
        audioConfigObserver = false;
        audioConverter.reset();
    }
    if (engine) {
        engine->setConfigurationChangeObserver({});
        engine->removeTap();
        engine->stop();
    }
    std::shared_ptr<RealtimeAudioMixer> mixer;
    {
        std::lock_guard lock(sampleLock_);
        mixer = audioMixer;
    }
    if (mixer) mixer->micStopped();
}

void ScreenRecorder::handleAudioConfigurationChange() {
    {
        std::lock_guard lock(micLock_);
        if (micReconnectTask) micReconnectTask->cancel();
    }
    recorderLog().info("Audio configuration changed \u2014 scheduling mic reconnect");
    stopMicrophoneCapture(false);
    startMicReconnect();
}

void ScreenRecorder::startMicReconnect() {
    std::weak_ptr<ScreenRecorder> weak = weak_from_this();
    auto token = startTask("orvo.micReconnect", [weak](CancellationToken& token) {
        if (weak.expired() || !token.sleepFor(std::chrono::milliseconds(500))) return;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            if (token.isCancelled()) return;
            auto self = weak.lock();
            if (!self) return;
            std::vector<AudioDeviceInfo> devices = self->listAudioDevices();
            if (devices.empty()) {
                recorderLog().error("No audio input devices available (attempt " + std::to_string(attempt) + "/3)");
                if (attempt < 3) {
                    self.reset();
                    if (!token.sleepFor(std::chrono::milliseconds(500))) return;
                    continue;
                }
                self->isMicEnabled = false;
                Response lost;
                lost.type = "mic-lost";
                self->sendResponse(lost);
                return;
            }
            try {
                self->setupMicrophone(std::nullopt);
                if (token.isCancelled()) return;
                self->sendResponse(Response::withState("mic-reconnected", "Switched to " + devices.front().name));
                recorderLog().info("Mic reconnected to " + devices.front().name);
                return;
            } catch (const std::exception& e) {
                recorderLog().error("Mic reconnect attempt " + std::to_string(attempt) + "/3 failed: " + e.what());
                if (attempt == 3) {
                    self->isMicEnabled = false;
                    self->sendResponse(Response::withState("mic-lost", "All reconnect attempts failed"));
                    return;
                }
                self.reset();
                if (!token.sleepFor(std::chrono::milliseconds(500))) return;
            }
        }
    });
    std::lock_guard lock(micLock_);
    micReconnectTask = token;
}

}  // namespace orvo
