#pragma once
// Where a window recording takes its pixel scale and its system audio from.
#include <optional>
#include <vector>

#include "platform/capture_service.h"

namespace orvo {

struct WindowScale {
    double factor = 1.0;
    std::optional<uint32_t> containingDisplay;  // the display holding the window's centre
    bool fromFirstDisplay = false;              // the factor came from the first display instead
};

// The first display containing the window's centre gives pixels per point; a factor of exactly
// 1.0 falls back to the first display's.
WindowScale windowScaleFactor(const std::vector<CaptureDisplay>& displays, const Rect& windowFrame);

// The display with the largest overlap with the window; the earlier one on ties.
const CaptureDisplay* audioDisplayForWindow(const std::vector<CaptureDisplay>& displays, const Rect& windowFrame);

}  // namespace orvo
