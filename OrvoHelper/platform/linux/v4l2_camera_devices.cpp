#include "platform/linux/v4l2_camera_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace orvo::v4l2 {
namespace {

struct Node {
    int number;
    std::string path;
    std::string card;
    std::string bus;
};

std::string fixedString(const uint8_t* s, size_t n) {
    return std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), n));
}

}  // namespace

std::vector<CaptureDeviceInfo> CameraDevices::discoverCameras() {
    std::vector<Node> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0 || name.size() == 5 ||
            !std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        ::close(fd);
        if (!ok) continue;
        uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        // Metadata and output nodes of the same camera are not cameras.
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
        nodes.push_back({std::stoi(name.substr(5)), entry.path().string(), fixedString(cap.card, sizeof cap.card),
                         fixedString(cap.bus_info, sizeof cap.bus_info)});
    }
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.number < b.number; });
    std::vector<CaptureDeviceInfo> out;
    for (const Node& n : nodes) {
        size_t sameBus = std::count_if(nodes.begin(), nodes.end(), [&](const Node& o) { return o.bus == n.bus; });
        std::string id = (!n.bus.empty() && sameBus == 1) ? n.bus : n.path;
        out.push_back(CaptureDeviceInfo{id, n.card.empty() ? n.path : n.card});
    }
    return out;
}

std::optional<CaptureDeviceInfo> CameraDevices::defaultVideoDevice() {
    std::vector<CaptureDeviceInfo> all = discoverCameras();
    if (all.empty()) return std::nullopt;
    return all.front();
}

}  // namespace orvo::v4l2
