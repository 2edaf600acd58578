#pragma once
// Still images of a display's area or of one window, as thumbnails need them.
#include "platform/capture_service.h"
#include "platform/pixel_buffer.h"

namespace orvo {

// Images are opaque BGRA.
class ScreenshotService {
public:
    virtual ~ScreenshotService() = default;
    // The display's rectangle as it shows on screen, one pixel per point. Null when no image can
    // be had. Any thread; blocks for the grab.
    virtual PixelBufferRef captureDisplay(const CaptureDisplay& display) = 0;
    // The window alone: its own pixels, also where other windows cover it, without frame or
    // shadow, at its display's pixel density. Null when no image can be had. Any thread; blocks
    // for the grab.
    virtual PixelBufferRef captureWindow(const CaptureWindow& window) = 0;
};

}  // namespace orvo
