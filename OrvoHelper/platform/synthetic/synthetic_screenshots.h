#pragma once
// Screenshots of the scene: a display shows its on-screen windows over a dark desktop, back to
// front; a window shows its own picture (scene.h, windowColor) alone, at the pixel density of
// the display under its centre.
#include "platform/screenshot_service.h"
#include "platform/synthetic/scene.h"

namespace orvo::synthetic {

inline constexpr uint32_t kDesktopColor = 0x303030;

class SyntheticScreenshots : public ScreenshotService {
public:
    explicit SyntheticScreenshots(const Scene& scene) : scene_(scene) {}
    PixelBufferRef captureDisplay(const CaptureDisplay& display) override;
    PixelBufferRef captureWindow(const CaptureWindow& window) override;

private:
    const Scene& scene_;
};

}  // namespace orvo::synthetic
