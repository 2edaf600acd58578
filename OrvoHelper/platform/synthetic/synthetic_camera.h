#pragma once
// Cameras of the synthetic scene, opened for capture. A running camera has one thread,
// "orvo.syncamera", that draws the camera pattern (camera_pattern.h) into the receiver's buffers
// at the configured rate: 1 / the frame duration once one is set, else the scene's frameRate.
// Frame k is due k intervals after startRunning; a thread a whole interval late skips ticks.
#include <memory>

#include "platform/camera_capture.h"
#include "platform/synthetic/scene.h"

namespace orvo::synthetic {

// `scene` must outlive the services and every camera they open.
std::unique_ptr<CameraCaptureServices> makeSyntheticCameraCapture(const Scene& scene);

}  // namespace orvo::synthetic
