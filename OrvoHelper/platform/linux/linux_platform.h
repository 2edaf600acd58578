#pragma once
// The Linux backend: X11 capture, PulseAudio audio, V4L2 camera discovery.
#include <memory>

#include "platform/executor.h"
#include "platform/mic_activity.h"
#include "platform/platform.h"

namespace orvo {

// Strong definitions of the hooks platform_select.cpp declares weakly.
// Its streams' stops and reports run on `executor`, which outlives the platform.
std::shared_ptr<Platform> makeLinuxPlatform(Executor& executor);
// True when an X display opens and a PulseAudio server answers within about a second.
bool linuxPlatformAvailable();
// PulseAudio's microphone activity; it needs no server to be created.
std::unique_ptr<MicActivityService> makeLinuxMicActivityService();

}  // namespace orvo
