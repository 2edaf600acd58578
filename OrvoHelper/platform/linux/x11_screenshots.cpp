#include "platform/linux/x11_screenshots.h"

#include "platform/linux/x11_frame_grabber.h"
#include "platform/log.h"
#include "platform/platform_error.h"

namespace orvo::x11 {
namespace {

// One grab through a grabber of its own: its own connection, so a thumbnail never queues behind
// (or in front of) a running capture's requests. No pointer, as a screenshot has none.
PixelBufferRef grabOnce(const ContentFilter& filter) {
    try {
        FrameGrabber grabber(filter, false);
        if (grabber.sourceWidth() <= 0 || grabber.sourceHeight() <= 0) return nullptr;
        PixelBufferRef image = grabber.makeBuffer(grabber.sourceWidth(), grabber.sourceHeight());
        if (!grabber.grab(*image)) return nullptr;
        return image;
    } catch (const PlatformError& e) {
        recorderLog().error(std::string("Screenshot failed: ") + e.what());
    } catch (const std::bad_alloc&) {
        recorderLog().error("Screenshot failed: out of memory");
    }
    return nullptr;
}

}  // namespace

PixelBufferRef Screenshots::captureDisplay(const CaptureDisplay& display) {
    return grabOnce(ContentFilter::forDisplay(display));
}

PixelBufferRef Screenshots::captureWindow(const CaptureWindow& window) {
    return grabOnce(ContentFilter::forWindow(window));
}

}  // namespace orvo::x11
