// "toggle-camera" and "switch-camera": the camera switched off and on, its corner and size
// changed, or another camera opened, during a recording or while none runs. Every outcome is a
// response; nothing is raised to the caller.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include <utility>

#include "camera/camera_overlay.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"

namespace orvo {
namespace {

const char* bit(bool b) { return b ? "1" : "0"; }

std::string toggledLine(const CameraBubbleState& s) {
    return std::string("Camera toggled: isCameraEnabled is now ") + bit(s.isCameraEnabled) + ", includeCamera is " +
           bit(s.includeCamera);
}

// What the slot said no to: the recording it belongs to has ended meanwhile.
const char* const kRecordingEnded = "The recording has ended";

}  // namespace

void ScreenRecorder::toggleCamera(bool enabled, const std::optional<std::string>& position,
                                  const std::optional<std::string>& size,
                                  const std::optional<std::string>& deviceId) {
    const Logger& log = recorderLog();
    std::shared_ptr<CameraSlot> slot = cameraSlot();
    log.info(std::string("toggleCamera called: ") + bit(slot->snapshot()->isCameraEnabled) + " -> " + bit(enabled));
    if (rejectCameraIfAudioOnly()) return;

    // Also when switching off: the next composited frame uses them.
    std::shared_ptr<CameraOverlay> lazy;
    std::shared_ptr<CameraOverlay> switchedOff;
    const bool open = slot->update([&](CameraBubbleState& s) {
        if (position) s.position = *position;
        if (size) s.size = *size;
        if (enabled && !s.overlay) {
            // Put in at once: the compositor finds an overlay without frames until the first one.
            lazy = s.overlay = makeCameraOverlay();
        } else if (!enabled && s.overlay) {
            switchedOff = std::exchange(s.overlay, nullptr);
        }
    });
    if (!open) {
        log.error(std::string("toggleCamera ignored: ") + kRecordingEnded);
        sendCameraStatus(false);
        return;
    }
    if (lazy) {
        log.info("Lazy-initializing camera overlay for mid-recording toggle");
        startToggledCamera(*slot, lazy, deviceId);
        return;
    }
    if (switchedOff) {
        log.info("Stopping camera capture for mid-recording toggle off");
        switchedOff->stopCapture();
    }

    // With an overlay already there the device identifier is ignored.
    CameraBubbleState now;
    slot->update([&](CameraBubbleState& s) {
        s.isCameraEnabled = enabled;
        now = s;
    });
    log.info(toggledLine(now));
    if (enabled && now.overlay)
        sendCameraStatus(true, now.overlay->currentDeviceName(), now.overlay->currentDeviceId());
    else
        sendCameraStatus(enabled);
}

void ScreenRecorder::startToggledCamera(CameraSlot& slot, const std::shared_ptr<CameraOverlay>& overlay,
                                        const std::optional<std::string>& deviceId) {
    const Logger& log = recorderLog();
    std::string failure;
    try {
        overlay->startAndWaitForFirstFrame(deviceId);
    } catch (const std::exception& e) {
        failure = e.what();
    }

    CameraBubbleState now;
    bool ours = false;
    if (failure.empty()) {
        slot.update([&](CameraBubbleState& s) {
            // Another command (or the end of the recording) may have taken it out meanwhile.
            ours = s.overlay == overlay;
            if (!ours) return;
            s.includeCamera = true;
            s.isCameraEnabled = true;
            now = s;
        });
        if (!ours) failure = kRecordingEnded;
    }
    if (!failure.empty()) {
        log.error("Failed to start camera mid-recording: " + failure);
        slot.update([&](CameraBubbleState& s) {
            if (s.overlay != overlay) return;  // what another command put there stays
            s.overlay.reset();
            s.isCameraEnabled = false;
        });
        // Stopped, not only dropped: the compositor's snapshot may hold the last reference.
        overlay->stopCapture();
        sendCameraStatus(false);
        return;
    }
    log.info("Camera overlay started successfully mid-recording");
    log.info(toggledLine(now));
    sendCameraStatus(true, overlay->currentDeviceName(), overlay->currentDeviceId());
}

void ScreenRecorder::switchCamera(const std::string& deviceId) {
    const Logger& log = recorderLog();
    log.info("switchCamera called with deviceId: " + deviceId);
    if (rejectCameraIfAudioOnly()) return;
    std::shared_ptr<CameraSlot> slot = cameraSlot();

    // A camera streams to one client at a time here, so the camera already running is kept
    // rather than opened a second time (which it would refuse).
    std::shared_ptr<CameraOverlay> overlay;
    {
        std::shared_ptr<const CameraBubbleState> current = slot->snapshot();
        CameraCaptureServices& cameras = platform_->cameraCapture();
        std::optional<CaptureDeviceInfo> target = cameras.deviceWithUniqueID(deviceId);
        if (!target) target = cameras.defaultVideoDevice();
        if (target && current->overlay && current->overlay->currentDeviceId() == target->uniqueID &&
            current->overlay->currentFrame().image)
            overlay = current->overlay;
    }

    std::string failure;
    if (!overlay) {
        // The current camera keeps running meanwhile, so the recording keeps its bubble.
        overlay = makeCameraOverlay();
        try {
            overlay->startAndWaitForFirstFrame(deviceId);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    std::shared_ptr<CameraOverlay> old;
    std::optional<std::string> id;
    if (failure.empty()) {
        id = overlay->currentDeviceId();
        if (!slot->update([&](CameraBubbleState& s) {
                old = std::exchange(s.overlay, overlay);
                s.includeCamera = true;
                s.isCameraEnabled = true;  // a switch also turns a disabled camera on
            }))
            failure = kRecordingEnded;
    }
    if (!failure.empty()) {
        // The previous camera and every camera field stay as they were.
        log.error("Failed to switch camera: " + failure);
        // Never in the slot (or, when kept, already stopped by the recording's end).
        overlay->stopCapture();
        sendResponse(Response::errorResponse("Failed to switch camera: " + failure));
        return;
    }
    if (old && old != overlay) old->stopCapture();

    std::string name = deviceId;
    for (const VideoDeviceInfo& d : listCameraDevices())
        if (d.id == deviceId) {
            name = d.name;
            break;
        }
    log.info("Camera switched to " + name);
    sendCameraStatus(true, name, id);
}

}  // namespace orvo
