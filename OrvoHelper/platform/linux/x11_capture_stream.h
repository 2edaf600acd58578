#pragma once
// A capture stream over X11 and PulseAudio: screen frames from a FrameGrabber on the thread
// "orvo.x11capture" at the minimum frame interval, system audio from the default sink's
// monitor when audio outputs are added and the configuration asks for audio.
#include <memory>

#include "platform/capture_service.h"

namespace orvo::linuxbackend {

std::shared_ptr<CaptureStream> makeX11CaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                                                    std::weak_ptr<CaptureStreamDelegate> delegate);

}  // namespace orvo::linuxbackend
