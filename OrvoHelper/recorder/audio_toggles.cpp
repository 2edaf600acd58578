// Mid-recording microphone and system-audio toggles and the microphone switch. They act the
// same with or without a recording running.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include "audio/microphone_capture.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"
#include "protocol/parent_texts.h"

namespace orvo {
namespace {

const char* bit(bool b) { return b ? "1" : "0"; }

Response micStatus(bool enabled) {
    Response r;
    r.type = parent::kMicStatus;
    r.enabled = enabled;
    return r;
}

std::optional<uint32_t> audioDeviceID(Platform& platform, const std::string& uid) {
    uint32_t id = platform.audio().deviceIDForUID(uid);
    if (id == 0) return std::nullopt;
    return id;
}

}  // namespace

void ScreenRecorder::toggleMicrophone(bool enabled, const std::optional<std::string>& deviceId) {
    const Logger& log = recorderLog();
    MicrophoneCapture& mic = *microphone_;
    log.info(std::string("toggleMicrophone called: ") + bit(mic.isEnabled()) + " -> " + bit(enabled));
    bool capturing = mic.isCapturing();
    if (enabled && !capturing) {
        if (deviceId) {
            log.info("Lazy-initializing microphone with specific device: " + *deviceId);
            switchMicrophone(*deviceId);
            return;
        }
        log.info("Lazy-initializing microphone for mid-recording toggle");
        mic.prepareMixer(false);
        try {
            mic.setup(std::nullopt);
            log.info("Microphone started successfully mid-recording");
            mic.setEnabled(enabled);
            log.info(std::string("Microphone toggled: isMicEnabled is now ") + bit(mic.isEnabled()));
            sendResponse(micStatus(true));
        } catch (const std::exception& e) {
            log.error(std::string("Failed to start mic mid-recording: ") + e.what());
            mic.setEnabled(false);
            sendResponse(micStatus(false));
        }
        return;
    }
    if (!enabled && capturing) {
        log.info("Stopping microphone capture for mid-recording toggle off");
        mic.stop(true);
    }
    mic.setEnabled(enabled);
    log.info(std::string("Microphone toggled: isMicEnabled is now ") + bit(mic.isEnabled()));
    sendResponse(micStatus(enabled));
}

void ScreenRecorder::switchMicrophone(const std::string& deviceId) {
    const Logger& log = recorderLog();
    MicrophoneCapture& mic = *microphone_;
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
    auto id = audioDeviceID(*platform_, deviceId);
    if (!id) {
        log.error("Could not resolve audio device ID for UID: " + deviceId);
        sendResponse(Response::errorResponse("Could not resolve audio device"));
        return;
    }
    mic.stop(true);
    mic.prepareMixer(false);
    try {
        mic.setup(*id);
        mic.setEnabled(true);
        log.info("Microphone switched to " + device->name);
        Response r = micStatus(true);
        r.state = device->name;
        sendResponse(r);
    } catch (const std::exception& e) {
        log.error(std::string("Failed to switch microphone: ") + e.what());
        mic.setEnabled(false);
        sendResponse(micStatus(false));
    }
}

void ScreenRecorder::toggleSystemAudio(bool enabled) {
    recorderLog().info(std::string("toggleSystemAudio called: ") + bit(isSystemAudioEnabled_) + " -> " + bit(enabled));
    isSystemAudioEnabled_ = enabled;
    recorderLog().info(std::string("System audio toggled: isSystemAudioEnabled is now ") + bit(enabled));
    Response r;
    r.type = parent::kSystemAudioStatus;
    r.enabled = enabled;
    sendResponse(r);
}

}  // namespace orvo
