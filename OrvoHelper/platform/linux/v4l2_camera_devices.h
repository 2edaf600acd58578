#pragma once
// Cameras as V4L2 nodes (/dev/video*) that capture video through streaming I/O; metadata and
// output nodes of the same camera are left out. In node-number order; the default camera is the
// first. A node we may not open is still listed when sysfs says it is its device's first node
// (index 0, where drivers put the capture node), named as sysfs names it: opening it then
// reports the refusal instead of "no camera".
//
// Unique identifier, the most stable one the device offers:
//   1. the name of its /dev/v4l/by-id link (USB vendor, model and serial: survives re-plugging
//      into another port and renumbering);
//   2. else its bus (the port it sits on), when no other camera node shares it;
//   3. else the node path.
// Display name: the driver's card name.
#include <string>
#include <vector>

#include "platform/audio_services.h"
#include "platform/linux/v4l2_io.h"

namespace orvo::v4l2 {

struct CameraNode {
    std::string path;  // "/dev/video0"
    CaptureDeviceInfo info;
};

struct NodeDirectories {
    std::string dev = "/dev";
    std::string sysfs = "/sys/class/video4linux";
};

std::vector<CameraNode> scanCameraNodes(Io& io, const NodeDirectories& dirs);

class CameraDevices : public CameraDeviceServices {
public:
    explicit CameraDevices(Io& io = systemIo(), NodeDirectories dirs = {}) : io_(io), dirs_(std::move(dirs)) {}
    std::optional<CaptureDeviceInfo> defaultVideoDevice() override;
    std::vector<CaptureDeviceInfo> discoverCameras() override;

private:
    Io& io_;
    NodeDirectories dirs_;
};

}  // namespace orvo::v4l2
