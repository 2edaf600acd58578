#include "recorder/screen_recorder.h"

#include "catalog/window_outline.h"
#include "control/output_channel.h"
#include "platform/log.h"

namespace orvo {

ScreenRecorder::ScreenRecorder(std::shared_ptr<Platform> platform) : platform_(std::move(platform)) {}

ScreenRecorder::~ScreenRecorder() { synchronousCleanup(); }

void ScreenRecorder::sendResponse(const Response& response) const { OutputChannel::send(response); }

bool ScreenRecorder::rejectCameraIfAudioOnly() {
    if (!audioOnly) return false;
    if (currentState() == RecorderState::Case::idle) return false;
    recorderLog().info("Ignoring camera command during audio-only recording");
    Response r;
    r.type = "camera-status";
    r.enabled = false;
    sendResponse(r);
    return true;
}

WindowOutlineOverlay& ScreenRecorder::getWindowOutline() {
    std::lock_guard lock(outlineCreation_);
    if (!windowOutline) windowOutline = std::make_shared<WindowOutlineOverlay>();
    return *windowOutline;
}

}  // namespace orvo
