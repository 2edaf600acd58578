#pragma once
// Displays, windows, microphones and cameras as the parent lists them. Command tasks; each asks
// the platform and may block while it answers.
#include <vector>

#include "platform/platform.h"
#include "protocol/response.h"

namespace orvo {

std::vector<DisplayInfo> listDisplays(Platform& platform);
std::vector<WindowInfo> listWindows(Platform& platform);
std::vector<AudioDeviceInfo> listAudioDevices(Platform& platform);
std::vector<VideoDeviceInfo> listCameraDevices(Platform& platform);

}  // namespace orvo
