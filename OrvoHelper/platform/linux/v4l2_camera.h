#pragma once
// Camera capture on V4L2: the node opened read-write, the format and frame interval set with
// VIDIOC_S_FMT and VIDIOC_S_PARM when the configuration is unlocked, four memory-mapped buffers,
// and one delivery thread, "orvo.camera", that polls the node, decodes each filled buffer into the
// receiver's BGRA buffer and queues it again. A node that reports an error or hang-up (unplugged)
// ends delivery; the receiver hears of it once.
#include <memory>
#include <string>

#include "platform/camera_capture.h"
#include "platform/linux/v4l2_camera_devices.h"
#include "platform/linux/v4l2_io.h"

namespace orvo::v4l2 {

class CameraCapture final : public CameraCaptureServices {
public:
    explicit CameraCapture(Io& io = systemIo(), NodeDirectories dirs = {}) : io_(io), dirs_(std::move(dirs)) {}

    // No permission prompt on Linux: the device node's own access rights decide when it opens.
    AuthorizationStatus cameraAuthorizationStatus() override { return AuthorizationStatus::authorized; }
    bool requestCameraAccess() override { return true; }
    std::optional<CaptureDeviceInfo> deviceWithUniqueID(const std::string& uniqueID) override;
    std::optional<CaptureDeviceInfo> defaultVideoDevice() override;
    // EACCES or EPERM: permission denied; ENOENT, ENODEV or ENXIO, or no such camera any more: no
    // device; other errors pass on as PlatformError.
    std::unique_ptr<CameraDevice> openDevice(const CaptureDeviceInfo& device) override;

private:
    Io& io_;
    NodeDirectories dirs_;
};

}  // namespace orvo::v4l2
