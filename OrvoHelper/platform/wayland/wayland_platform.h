#pragma once
// The Wayland backend: pictures through the ScreenCast portal and PipeWire, the rest (audio,
// cameras, microphone activity) on the Linux backend's PulseAudio and V4L2 code.
#include <memory>

#include "platform/executor.h"
#include "platform/platform.h"

namespace orvo {

// Strong definitions of the hooks platform_select.cpp declares weakly.
// Its streams' stops and reports run on `executor`, which outlives the platform.
std::shared_ptr<Platform> makeWaylandPlatform(Executor& executor);
// True when this is a Wayland session: WAYLAND_DISPLAY set or XDG_SESSION_TYPE=wayland.
bool waylandSessionDetected();
// True when the compositor accepts a connection and a PulseAudio server answers.
bool waylandPlatformAvailable();

}  // namespace orvo
