#include "platform/linux/v4l2_camera_devices.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace orvo::v4l2 {
namespace {

struct Found {
    int number;
    std::string path;
    std::string card;
    std::string bus;
};

std::string fixedString(const uint8_t* s, size_t n) {
    return std::string(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), n));
}

bool isNodeName(const std::string& name) {
    return name.size() > 5 && name.rfind("video", 0) == 0 &&
           std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// by-id link name for each node it leads to.
std::map<std::string, std::string> byIdNames(Io& io, const std::string& dir) {
    std::map<std::string, std::string> names;
    const std::string byId = dir + "/v4l/by-id";
    std::vector<std::string> links = io.listDirectory(byId);
    std::sort(links.begin(), links.end());
    for (const std::string& link : links)
        if (auto target = io.resolveLink(byId + "/" + link)) names.emplace(*target, link);
    return names;
}

}  // namespace

std::vector<CameraNode> scanCameraNodes(Io& io, const NodeDirectories& dirs) {
    std::vector<Found> found;
    for (const std::string& name : io.listDirectory(dirs.dev)) {
        if (!isNodeName(name)) continue;
        const std::string path = dirs.dev + "/" + name;
        int fd = io.open(path, false);
        if (fd == -EACCES || fd == -EPERM) {
            if (io.readTextFile(dirs.sysfs + "/" + name + "/index") == std::optional<std::string>("0"))
                found.push_back({std::stoi(name.substr(5)), path,
                                 io.readTextFile(dirs.sysfs + "/" + name + "/name").value_or(""), ""});
            continue;
        }
        if (fd < 0) continue;
        v4l2_capability cap{};
        const bool ok = io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        io.close(fd);
        if (!ok) continue;
        const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) continue;
        found.push_back({std::stoi(name.substr(5)), path, fixedString(cap.card, sizeof cap.card),
                         fixedString(cap.bus_info, sizeof cap.bus_info)});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.number < b.number; });

    const std::map<std::string, std::string> byId = byIdNames(io, dirs.dev);
    std::vector<CameraNode> out;
    for (const Found& n : found) {
        std::string id;
        if (auto it = byId.find(n.path); it != byId.end()) {
            id = it->second;
        } else {
            const auto sameBus = std::count_if(found.begin(), found.end(), [&](const Found& o) { return o.bus == n.bus; });
            id = (!n.bus.empty() && sameBus == 1) ? n.bus : n.path;
        }
        out.push_back(CameraNode{n.path, CaptureDeviceInfo{std::move(id), n.card.empty() ? n.path : n.card}});
    }
    return out;
}

std::vector<CaptureDeviceInfo> CameraDevices::discoverCameras() {
    std::vector<CaptureDeviceInfo> out;
    for (CameraNode& n : scanCameraNodes(io_, dirs_)) out.push_back(std::move(n.info));
    return out;
}

std::optional<CaptureDeviceInfo> CameraDevices::defaultVideoDevice() {
    std::vector<CameraNode> all = scanCameraNodes(io_, dirs_);
    if (all.empty()) return std::nullopt;
    return all.front().info;
}

}  // namespace orvo::v4l2
