#pragma once
// A synthetic capture stream: after startCapture() one thread, "orvo.syncapture", delivers
// test-pattern frames (test_pattern.h) at the minimum frame interval to screen outputs and, when
// the configuration captures audio, the system tone (tone.h) in real time to audio outputs. With
// the scene's noScreenFrames no frame is ever sent.
//
// startCapture() returns once frame 0 has been handed over (the stream's first picture).
// Timing: frame k is stamped start + k × interval and delivered at that host time; a thread
// that falls a whole interval behind skips the missed ticks (the frame code still counts them).
// Audio block k is stamped start + k × blockFrames / rate and delivered once its last sample's
// time has passed. A frame is skipped when every pool buffer is still held downstream.
//
// Stopping: the delivery thread ends and then calls the completion itself, so no sample follows
// the completion. With the scene's stopHangs the thread still ends but the completion is dropped.
// A scripted failure stops delivery and calls the delegate once, on the delivery thread.
#include <memory>
#include <optional>

#include "platform/capture_service.h"
#include "platform/synthetic/scene.h"

namespace orvo::synthetic {

std::shared_ptr<CaptureStream> makeSyntheticCaptureStream(const ContentFilter& filter,
                                                          const StreamConfiguration& config,
                                                          std::weak_ptr<CaptureStreamDelegate> delegate,
                                                          const CaptureScript& script,
                                                          std::optional<ScriptedFailure> failure);

}  // namespace orvo::synthetic
