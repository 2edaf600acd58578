#pragma once
// The backend: every OS service the helper uses, behind one object. Chosen once per process.
#include <memory>
#include <string>

#include "platform/audio_services.h"
#include "platform/camera_capture.h"
#include "platform/capture_service.h"
#include "platform/executor.h"
#include "platform/screenshot_service.h"

namespace orvo {

class Platform {
public:
    virtual ~Platform() = default;
    virtual std::string name() const = 0;
    virtual CaptureService& capture() = 0;
    virtual AudioDeviceServices& audio() = 0;
    virtual CameraDeviceServices& cameras() = 0;
    virtual ScreenshotService& screenshots() = 0;
    virtual CameraCaptureServices& cameraCapture() = 0;
    // Whether this OS version has device discovery (always true here).
    virtual bool hasDeviceDiscovery() const { return true; }
};

// ORVO_PLATFORM=linux|x11|wayland|synthetic ("linux": Wayland in a Wayland session, else X11);
// unset: Wayland in a Wayland session whose compositor and PulseAudio server answer, else X11
// when an X display and a PulseAudio server answer, synthetic otherwise. ORVO_SCENE names the synthetic backend's scene file.
// Work a backend runs off its media threads (a stream's stop, its reports) goes to `executor`,
// which outlives the platform.
std::shared_ptr<Platform> makePlatform(Executor& executor);

}  // namespace orvo
