#pragma once
// Cameras as V4L2 video-capture nodes (/dev/video*): unique identifier = the bus it sits on
// (stable across reboots and renumbering), or the node path when that is missing or shared;
// display name = the driver's card name. The default is the first in node order.
#include "platform/audio_services.h"

namespace orvo::v4l2 {

class CameraDevices : public CameraDeviceServices {
public:
    explicit CameraDevices(std::string devDirectory = "/dev") : dir_(std::move(devDirectory)) {}
    std::optional<CaptureDeviceInfo> defaultVideoDevice() override;
    std::vector<CaptureDeviceInfo> discoverCameras() override;

private:
    std::string dir_;
};

}  // namespace orvo::v4l2
