#pragma once
// Screenshots on X11: a display's rectangle of the root window, or a window's own pixels from
// its Composite pixmap, read through the capture grabber (MIT-SHM where the server allows it).
#include "platform/screenshot_service.h"

namespace orvo::x11 {

class Screenshots : public ScreenshotService {
public:
    PixelBufferRef captureDisplay(const CaptureDisplay& display) override;
    PixelBufferRef captureWindow(const CaptureWindow& window) override;
};

}  // namespace orvo::x11
