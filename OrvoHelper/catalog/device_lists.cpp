#include "catalog/device_lists.h"

#include <string>

#include "catalog/window_filter.h"

namespace orvo {
namespace {

constexpr std::string_view kAggregateDeviceMarker = "CADefaultDeviceAggregate";

bool isAggregate(const CaptureDeviceInfo& d) { return d.uniqueID.find(kAggregateDeviceMarker) != std::string::npos; }

}  // namespace

std::vector<DisplayInfo> listDisplays(Platform& platform) {
    ShareableContent content = platform.capture().shareableContent(false, true);
    uint32_t mainID = platform.capture().mainDisplayID();
    std::vector<DisplayInfo> out;
    out.reserve(content.displays.size());
    for (const CaptureDisplay& d : content.displays) {
        std::string name = d.displayID == mainID ? "Main Display" : "External Display";
        name += " (" + std::to_string(d.width) + "\u00D7" + std::to_string(d.height) + ")";
        out.push_back(DisplayInfo{d.displayID, d.width, d.height, std::move(name)});
    }
    return out;
}

std::vector<WindowInfo> listWindows(Platform& platform) {
    ShareableContent content = platform.capture().shareableContent(true, true);
    std::vector<WindowInfo> out;
    for (const CaptureWindow& w : content.windows) {
        if (!isRecordableWindow(w)) continue;
        out.push_back(WindowInfo{w.windowID, w.title.value_or(""),
                                 w.owningApplication ? w.owningApplication->applicationName : ""});
    }
    return out;
}

std::vector<AudioDeviceInfo> listAudioDevices(Platform& platform) {
    AudioDeviceServices& audio = platform.audio();
    auto def = audio.defaultAudioInput();
    if (!def) return {};
    std::vector<AudioDeviceInfo> out;
    if (!isAggregate(*def)) out.push_back(AudioDeviceInfo{def->uniqueID, def->localizedName, true});
    if (platform.hasDeviceDiscovery()) {
        for (const CaptureDeviceInfo& d : audio.discoverMicrophones()) {
            if (isAggregate(d) || d.uniqueID == def->uniqueID) continue;
            out.push_back(AudioDeviceInfo{d.uniqueID, d.localizedName, true});
        }
    }
    return out;
}

std::vector<VideoDeviceInfo> listCameraDevices(Platform& platform) {
    CameraDeviceServices& cams = platform.cameras();
    std::vector<VideoDeviceInfo> out;
    if (auto def = cams.defaultVideoDevice()) out.push_back(VideoDeviceInfo{def->uniqueID, def->localizedName});
    if (!platform.hasDeviceDiscovery()) return out;
    for (const CaptureDeviceInfo& d : cams.discoverCameras()) {
        bool seen = false;
        for (const auto& e : out) seen = seen || e.id == d.uniqueID;
        if (!seen) out.push_back(VideoDeviceInfo{d.uniqueID, d.localizedName});
    }
    return out;
}

}  // namespace orvo
