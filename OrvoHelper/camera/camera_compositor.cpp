#include "camera/camera_compositor.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <new>

#include "camera/bgra_scale.h"
#include "camera/camera_overlay.h"
#include "platform/log.h"

namespace orvo {

CameraCompositor::CameraCompositor(size_t outputBuffers, ErrorLog logError)
    : outputBuffers_(std::max<size_t>(outputBuffers, 1)), logError_(std::move(logError)) {}

void CameraCompositor::logError(std::string_view text) const {
    if (logError_) logError_(text);
    else recorderLog().error(text);
}

bool CameraCompositor::ensure(std::unique_ptr<PixelBuffer>& buffer, int width, int height) {
    if (buffer && buffer->width() == width && buffer->height() == height) return true;
    try {
        buffer = std::make_unique<PixelBuffer>(width, height);
        return true;
    } catch (const std::bad_alloc&) {
        buffer.reset();
        return false;
    }
}

PixelBufferRef CameraCompositor::getCompositePixelBuffer(int width, int height) {
    if (!compositeBufferPool_ || compositeBufferWidth_ != width || compositeBufferHeight_ != height) {
        if (width <= 0 || height <= 0) {
            logError("Failed to create pixel buffer pool");
            return nullptr;
        }
        // The old pool goes; frames of it still queued at the writer keep their own memory.
        compositeBufferPool_ = std::make_unique<PixelBufferPool>(width, height, outputBuffers_);
        compositeBufferWidth_ = width;
        compositeBufferHeight_ = height;
    }
    PixelBufferRef out;
    try {
        out = compositeBufferPool_->acquire();
    } catch (const std::bad_alloc&) {
    }
    if (!out) logError("Failed to create pixel buffer from pool");
    return out;
}

PixelBufferRef CameraCompositor::compositeFrames(const PixelBufferRef& screen, CameraOverlay* overlay,
                                                 std::string_view size, std::string_view position) {
    CameraOverlay::Frame frame;
    if (overlay) frame = overlay->currentFrame();
    if (!frame.image) {
        logError("No camera frame available for composition");
        return screen;
    }
    PixelBufferRef out = compositeFrames(screen, frame.image, frame.scaled, size, position);
    // The camera scales its next frames to what this one needed, off the sample path.
    if (lastScaledSize_.width > 0) overlay->requestScaledSize(lastScaledSize_.width, lastScaledSize_.height);
    return out;
}

PixelBufferRef CameraCompositor::compositeFrames(const PixelBufferRef& screen, const PixelBufferRef& camera,
                                                 const PixelBufferRef& scaled, std::string_view size,
                                                 std::string_view position) {
    lastScaledSize_ = {};
    if (!screen) return screen;
    if (!camera) {
        logError("No camera frame available for composition");
        return screen;
    }
    const int W = screen->width();
    const int H = screen->height();
    const int cw = camera->width();
    const int ch = camera->height();
    const auto rect = overlayRect(W, H, cw, ch, cameraSizeFraction(size), cameraCornerFromString(position));
    if (!rect) return screen;  // a bubble under one pixel: no mask can be drawn

    PixelBufferRef out = getCompositePixelBuffer(W, H);
    if (!out) return nullptr;

    // The camera, aspect-fitted: as the camera delivered it when it is already that size.
    const ScaledSize fit = aspectFitSize(cw, ch, rect->width, rect->height);
    lastScaledSize_ = fit;
    const PixelBuffer* source = nullptr;
    if (scaled && scaled->width() == fit.width && scaled->height() == fit.height) source = scaled.get();
    else if (cw == fit.width && ch == fit.height) source = camera.get();
    else if (ensure(scaledScratch_, fit.width, fit.height) && scaleBgra(*camera, *scaledScratch_))
        source = scaledScratch_.get();
    if (!source) return screen;

    const std::shared_ptr<const RoundedMask> mask = maskCache_.mask(rect->width, rect->height);
    if (!mask || !ensure(bubble_, fit.width, fit.height)) return screen;

    // The fitted image sits at the bubble's left and bottom edges; the mask is the whole bubble.
    const int maskTop = rect->height - fit.height;
    const int left = rect->x;
    const int top = rect->y + maskTop;
    // Clipped to the frame: a tall camera can make the bubble reach past it.
    const int x0 = std::max(left, 0);
    const int y0 = std::max(top, 0);
    const int x1 = std::min(left + fit.width, W);
    const int y1 = std::min(top + fit.height, H);

    libyuv::ARGBCopy(screen->data(), int(screen->bytesPerRow()), out->data(), int(out->bytesPerRow()), W, H);
    if (x0 >= x1 || y0 >= y1) return out;

    // Camera colour, mask as alpha, premultiplied, then "source over" the screen: libyuv's blend
    // takes a premultiplied foreground, so these three passes are the masked blend.
    const int bw = x1 - x0;
    const int bh = y1 - y0;
    const int sx = x0 - left;
    const int sy = y0 - top;
    const int bubbleStride = int(bubble_->bytesPerRow());
    uint8_t* bubble = bubble_->data() + size_t(sy) * bubble_->bytesPerRow() + size_t(sx) * 4;
    const uint8_t* cam = source->data() + size_t(sy) * source->bytesPerRow() + size_t(sx) * 4;
    const uint8_t* alpha = mask->data() + size_t(maskTop + sy) * mask->bytesPerRow() + size_t(sx);
    libyuv::ARGBCopy(cam, int(source->bytesPerRow()), bubble, bubbleStride, bw, bh);
    libyuv::ARGBCopyYToAlpha(alpha, int(mask->bytesPerRow()), bubble, bubbleStride, bw, bh);
    libyuv::ARGBAttenuate(bubble, bubbleStride, bubble, bubbleStride, bw, bh);
    const size_t screenOffset = size_t(y0) * screen->bytesPerRow() + size_t(x0) * 4;
    const size_t outOffset = size_t(y0) * out->bytesPerRow() + size_t(x0) * 4;
    libyuv::ARGBBlend(bubble, bubbleStride, screen->data() + screenOffset, int(screen->bytesPerRow()),
                      out->data() + outOffset, int(out->bytesPerRow()), bw, bh);
    return out;
}

}  // namespace orvo
