#pragma once
// Capture on a Wayland desktop: the compositor's outputs as displays, pictures through the
// ScreenCast portal and PipeWire, system audio from PulseAudio (pipewire-pulse on a PipeWire
// desktop), still images from a one-frame screen cast.
#include <memory>
#include <string>

#include "platform/capture_service.h"
#include "platform/executor.h"
#include "platform/screenshot_service.h"

namespace orvo::wayland {

// The portal's source for a display, and the key its restore token is kept under.
struct DisplaySource {
    std::string outputName;
};

class WaylandCaptureService : public CaptureService {
public:
    // A stream's stop and its reports to the delegate run as tasks on `executor`.
    explicit WaylandCaptureService(Executor& executor) : executor_(executor) {}
    ShareableContent shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    uint32_t mainDisplayID() override;
    // The user picks the window in the portal's chooser (or the choice kept for `windowID` is
    // restored without it).
    std::optional<CaptureWindow> chooseWindow(uint32_t windowID) override;
    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                              std::weak_ptr<CaptureStreamDelegate> delegate) override;

private:
    Executor& executor_;
};

class WaylandScreenshots : public ScreenshotService {
public:
    PixelBufferRef captureDisplay(const CaptureDisplay& display) override;
    // Wayland lets no application read another's window: always null.
    PixelBufferRef captureWindow(const CaptureWindow& window) override;
};

}  // namespace orvo::wayland
