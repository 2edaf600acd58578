#pragma once
// Which of a camera's formats runs the bubble at 30 frames per second.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/camera_capture.h"

namespace orvo {

inline constexpr double kCameraFrameRate = 30.0;

// Whether a range reaches 30 fps: its maximum is at least 30 and its minimum at most 30.
bool rangeAllowsThirtyFps(const FrameRateRange& range);

// The last format in the device's order that has such a range, or none. (Going through the list
// and making every such format active in turn ends with this one active.)
std::optional<size_t> formatForThirtyFps(const std::vector<CameraFormat>& formats);

}  // namespace orvo
