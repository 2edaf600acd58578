#include "camera/frame_rate_selection.h"

namespace orvo {
namespace {

// Devices state intervals in 100 ns units, so "30 fps" can come back as 1/0.0333333 s; a rate
// that close to 30 is 30.
constexpr double kRateTolerance = 1e-3;

}  // namespace

bool rangeAllowsThirtyFps(const FrameRateRange& range) {
    return range.maxFrameRate >= kCameraFrameRate - kRateTolerance &&
           range.minFrameRate <= kCameraFrameRate + kRateTolerance;
}

std::optional<size_t> formatForThirtyFps(const std::vector<CameraFormat>& formats) {
    std::optional<size_t> chosen;
    for (size_t i = 0; i < formats.size(); ++i)
        for (const FrameRateRange& range : formats[i].frameRateRanges)
            if (rangeAllowsThirtyFps(range)) {
                chosen = i;
                break;
            }
    return chosen;
}

}  // namespace orvo
