// The camera's part of a recording's start, and which camera the camera commands act on.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include <utility>

#include "camera/camera_overlay.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"
#include "protocol/parent_texts.h"

namespace orvo {

std::shared_ptr<CameraSlot> ScreenRecorder::cameraSlot() const {
    MutexLock lock(stateLock_);
    return session_ ? std::shared_ptr<CameraSlot>(session_, &session_->camera()) : idleCamera_;
}

void ScreenRecorder::closeIdleCamera() {
    // Closed until the recorder is idle again: a command still starting a camera there stops it.
    if (std::shared_ptr<CameraOverlay> idle = idleCamera_->close()) {
        recorderLog().info("Stopping the camera started while no recording was running");
        idle->stopCapture();
    }
}

std::shared_ptr<CameraOverlay> ScreenRecorder::makeCameraOverlay() const {
    // The overlay's plain-text lines come from command threads and the camera's own thread.
    std::shared_ptr<ResponseSink> sink = sink_;
    return std::make_shared<CameraOverlay>(platform_->cameraCapture(),
                                           [sink](const std::string& line) { sink->printLine(line); });
}

void ScreenRecorder::sendCameraStatus(bool enabled, const std::optional<std::string>& name,
                                      const std::optional<std::string>& deviceId) const {
    Response r;
    r.type = parent::kCameraStatus;
    r.enabled = enabled;
    if (enabled) {
        r.state = name;
        r.cameraDeviceId = deviceId;
    }
    sendResponse(r);
}

void ScreenRecorder::startRecordingCamera(CameraSlot& slot, const StartOptions& o, bool includeCamera) {
    const Logger& log = recorderLog();
    slot.update([&](CameraBubbleState& s) {
        s.includeCamera = includeCamera;
        s.position = o.cameraPosition;
        s.size = o.cameraSize;
    });
    if (!includeCamera) {
        sink_->printLine("CAMERA DEBUG: includeCamera is false, skipping camera setup");
        return;
    }
    sink_->printLine("CAMERA DEBUG: includeCamera is true, attempting to start camera");
    log.info("Starting camera capture for overlay");
    // In the slot at once, so that the teardown of a start failing later stops it.
    std::shared_ptr<CameraOverlay> overlay = makeCameraOverlay();
    std::shared_ptr<CameraOverlay> replaced;  // one a "toggle-camera" started meanwhile
    slot.update([&](CameraBubbleState& s) { replaced = std::exchange(s.overlay, overlay); });
    if (replaced) replaced->stopCapture();
    try {
        overlay->startAndWaitForFirstFrame(std::nullopt, [&] {
            sink_->printLine("CAMERA DEBUG: Camera capture started successfully");
            log.info("Camera capture started successfully");
        });
        sink_->printLine("CAMERA DEBUG: Camera is ready with frames");
        sendCameraStatus(true, overlay->currentDeviceName(), overlay->currentDeviceId());
    } catch (const std::exception& e) {
        sink_->printLine(std::string("CAMERA DEBUG: Failed to start camera: ") + e.what());
        log.error(std::string("Failed to start camera capture: ") + e.what());
        sendResponse(Response::debug(std::string("Camera error: ") + e.what()));
        // The recording goes on without the camera; isCameraEnabled keeps its value.
        slot.update([&](CameraBubbleState& s) {
            if (s.overlay == overlay) s.overlay.reset();
            s.includeCamera = false;
        });
        overlay->stopCapture();
    }
}

}  // namespace orvo
