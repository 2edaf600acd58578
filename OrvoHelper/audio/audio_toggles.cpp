// Mid-recording microphone and system-audio toggles and the microphone switch.
#include "orvo/realtime_audio_mixer.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"

namespace orvo {
namespace {

const char* bit(bool b) { return b ? "1" : "0"; }

// The flag reports the state reached, not the one asked for: a start that throws is answered with
// false even though the request was to enable.
Response micStatus(bool enabled) {
    Response r;
    r.type = "mic-status";
    r.enabled = enabled;
    return r;
}

}  // namespace

// The platform's 0 for an unresolved device becomes nullopt here, so callers test for absence
// instead of comparing with 0.
std::optional<uint32_t> ScreenRecorder::audioDeviceID(const std::string& uid) {
    uint32_t id = platform().audio().deviceIDForUID(uid);
    if (id == 0) return std::nullopt;
    return id;
}

// Whether to start or stop is decided by audioEngine, not by isMicEnabled. Enabling while an
// engine exists only sets the flag and replies, and a deviceId passed then is not looked at;
// disabling with no engine does the same.
void ScreenRecorder::toggleMicrophone(bool enabled, const std::optional<std::string>& deviceId) {
    const Logger& log = recorderLog();
    log.info(std::string("toggleMicrophone called: ") + bit(isMicEnabled) + " -> " + bit(enabled));
    bool capturing;
    {
        // The lock covers just this look at the pointer and is released before the start and stop
        // calls below.
        std::lock_guard lock(micLock_);
        capturing = audioEngine != nullptr;
    }
    if (enabled && !capturing) {
        if (deviceId) {
            log.info("Lazy-initializing microphone with specific device: " + *deviceId);
            // switchMicrophone sets the flags and sends its own reply, on errors too, so returning
            // here keeps it to one response per request.
            switchMicrophone(*deviceId);
            return;
        }
        log.info("Lazy-initializing microphone for mid-recording toggle");
        {
            std::lock_guard lock(sampleLock_);
            // An existing mixer is kept, and with it the timeline and counters it holds.
            if (!audioMixer) audioMixer = makeMixer();
        }
        // Raised before the start attempt and taken back in the catch; the mixer made above stays
        // for the next attempt.
        includeMic = true;
        try {
            setupMicrophone(std::nullopt);
            log.info("Microphone started successfully mid-recording");
            isMicEnabled = enabled;
            log.info(std::string("Microphone toggled: isMicEnabled is now ") + bit(isMicEnabled));
            sendResponse(micStatus(true));
        } catch (const std::exception& e) {
            log.error(std::string("Failed to start mic mid-recording: ") + e.what());
            isMicEnabled = false;
            includeMic = false;
            sendResponse(micStatus(false));
        }
        return;
    }
    if (!enabled && capturing) {
        log.info("Stopping microphone capture for mid-recording toggle off");
        stopMicrophoneCapture(true);
    }
    isMicEnabled = enabled;
    log.info(std::string("Microphone toggled: isMicEnabled is now ") + bit(isMicEnabled));
    sendResponse(micStatus(enabled));
}

// Both lookups come before the running capture is touched, so an unknown device gets an error
// reply while the current microphone and flags stay as they were.
void ScreenRecorder::switchMicrophone(const std::string& deviceId) {
    const Logger& log = recorderLog();
    log.info("switchMicrophone called with deviceId: " + deviceId);
    std::optional<AudioDeviceInfo> device;
    for (const auto& d : listAudioDevices())
        if (d.id == deviceId) {
            device = d;
            break;
        }
    if (!device) {
        log.error("Audio device not found: " + deviceId);
        sendResponse(Response::errorResponse("Audio device not found: " + deviceId));
        return;
    }
    auto id = audioDeviceID(deviceId);
    if (!id) {
        log.error("Could not resolve audio device ID for UID: " + deviceId);
        sendResponse(Response::errorResponse("Could not resolve audio device"));
        return;
    }
    // From here on the previous microphone is not restored: if the new one fails to start, both
    // flags end up false.
    stopMicrophoneCapture(true);
    {
        std::lock_guard lock(sampleLock_);
        if (!audioMixer) audioMixer = makeMixer();
    }
    includeMic = true;
    try {
        setupMicrophone(*id);
        isMicEnabled = true;
        log.info("Microphone switched to " + device->name);
        Response r = micStatus(true);
        r.state = device->name;
        sendResponse(r);
    } catch (const std::exception& e) {
        log.error(std::string("Failed to switch microphone: ") + e.what());
        isMicEnabled = false;
        includeMic = false;
        sendResponse(micStatus(false));
    }
}

// Only the flag changes here; no capture is started or stopped.
void ScreenRecorder::toggleSystemAudio(bool enabled) {
    recorderLog().info(std::string("toggleSystemAudio called: ") + bit(isSystemAudioEnabled) + " -> " + bit(enabled));
    isSystemAudioEnabled = enabled;
    recorderLog().info(std::string("System audio toggled: isSystemAudioEnabled is now ") + bit(enabled));
    Response r;
    r.type = "system-audio-status";
    r.enabled = enabled;
    sendResponse(r);
}

}  // namespace orvo
