#include "platform/wayland/wayland_platform.h"

#include <cstdlib>
#include <cstring>

#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_device_services.h"
#include "platform/linux/v4l2_camera.h"
#include "platform/linux/v4l2_camera_devices.h"
#include "platform/platform_error.h"
#include "platform/wayland/wayland_capture.h"
#include "platform/wayland/wayland_outputs.h"

namespace orvo {
namespace {

class WaylandPlatform : public Platform {
public:
    explicit WaylandPlatform(Executor& executor) : capture_(executor), audio_(executor) {}
    std::string name() const override { return "wayland"; }
    CaptureService& capture() override { return capture_; }
    AudioDeviceServices& audio() override { return audio_; }
    CameraDeviceServices& cameras() override { return cameras_; }
    ScreenshotService& screenshots() override { return screenshots_; }
    CameraCaptureServices& cameraCapture() override { return cameraCapture_; }

private:
    wayland::WaylandCaptureService capture_;
    pulse::PulseDeviceServices audio_;
    v4l2::CameraDevices cameras_;
    wayland::WaylandScreenshots screenshots_;
    v4l2::CameraCapture cameraCapture_;
};

}  // namespace

std::shared_ptr<Platform> makeWaylandPlatform(Executor& executor) {
    return std::make_shared<WaylandPlatform>(executor);
}

bool waylandSessionDetected() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}

bool waylandPlatformAvailable() {
    if (!wayland::compositorAnswers()) return false;
    try {
        pulse::Mainloop probe("orvo.pulseprobe");
        probe.connect(std::chrono::milliseconds(1000));
        return true;
    } catch (const PlatformError&) {
        return false;
    }
}

}  // namespace orvo
