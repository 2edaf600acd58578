#pragma once
// The Linux desktops' backend: one capture service and its screenshots (X11 or Wayland), with the
// PulseAudio microphones and the V4L2 cameras both share.
#include <string>

#include "platform/executor.h"
#include "platform/linux/pulse_device_services.h"
#include "platform/linux/v4l2_camera.h"
#include "platform/linux/v4l2_camera_devices.h"
#include "platform/platform.h"

namespace orvo {

template <class Capture, class Screenshots>
class DesktopPlatform final : public Platform {
public:
    DesktopPlatform(std::string name, Executor& executor)
        : name_(std::move(name)), capture_(executor), audio_(executor) {}
    std::string name() const override { return name_; }
    CaptureService& capture() override { return capture_; }
    AudioDeviceServices& audio() override { return audio_; }
    CameraDeviceServices& cameras() override { return cameras_; }
    ScreenshotService& screenshots() override { return screenshots_; }
    CameraCaptureServices& cameraCapture() override { return cameraCapture_; }

private:
    const std::string name_;
    Capture capture_;
    pulse::PulseDeviceServices audio_;
    v4l2::CameraDevices cameras_;
    Screenshots screenshots_;
    v4l2::CameraCapture cameraCapture_;
};

}  // namespace orvo
