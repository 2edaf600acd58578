#pragma once
// A capture stream over X11 and PulseAudio: screen frames from a FrameGrabber on the thread
// "orvo.x11capture" at the minimum frame interval, system audio from the default sink's
// monitor when audio outputs are added and the configuration asks for audio. Its stop and its
// reports to the delegate run as tasks on `executor`, which outlives the stream.
#include <memory>

#include "platform/capture_service.h"
#include "platform/executor.h"

namespace orvo::linuxbackend {

std::shared_ptr<CaptureStream> makeX11CaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                                                    std::weak_ptr<CaptureStreamDelegate> delegate, Executor& executor);

}  // namespace orvo::linuxbackend
