// Camera toggles and thumbnails, which this build does not have: each answers with a clear
// error instead of pretending to work.
#include "platform/platform_error.h"
#include "recorder/screen_recorder.h"

namespace orvo {
namespace {

std::string unavailable(const char* what) { return std::string(what) + " is not available in this build"; }

}  // namespace

void ScreenRecorder::toggleCamera(bool, const std::optional<std::string>&, const std::optional<std::string>&,
                                  const std::optional<std::string>&) {
    if (rejectCameraIfAudioOnly()) return;
    sendResponse(Response::errorResponse(unavailable("Camera toggle")));
}
void ScreenRecorder::switchCamera(const std::string&) {
    if (rejectCameraIfAudioOnly()) return;
    sendResponse(Response::errorResponse(unavailable("Camera switch")));
}

}  // namespace orvo
