#pragma once
// Draws the camera bubble onto screen frames on the CPU: the latest camera frame, aspect-fitted
// into a bubble of a share of the screen width, clipped to a rounded rectangle with an
// anti-aliased edge, 20 pixels in from one corner. The result is a new frame from the output pool;
// the screen frame itself is never changed (the live streamers still get it as captured).
//
// One object per recorder. compositeFrames runs on the screen sample path, one call at a time;
// clearMaskCache runs at stop, after capture has ended. Neither blocks; once warm (same screen
// size, same bubble size, the camera delivering frames already scaled) nothing is allocated.
#include <functional>
#include <memory>
#include <string_view>

#include "camera/mask_cache.h"
#include "camera/overlay_geometry.h"
#include "platform/pixel_buffer.h"

namespace orvo {

class CameraOverlay;

class CameraCompositor {
public:
    // Output frames in flight: the writer's queue, the one it encodes and the one being drawn.
    static constexpr size_t kOutputBuffers = 10;

    // Error lines ("No camera frame available for composition", one per frame while there is
    // none) go to `logError`, called on the sample path: it must not wait on standard error.
    // Without one they go straight to the recorder's log.
    using ErrorLog = std::function<void(std::string_view)>;
    explicit CameraCompositor(size_t outputBuffers = kOutputBuffers, ErrorLog logError = {});

    // The composite of `screen` (BGRA) with the overlay's latest frame. Returns `screen` itself
    // when there is no overlay or no camera frame yet (logged as an error each time) or when the
    // bubble cannot be drawn; null when no output buffer is available (the caller then writes the
    // captured frame).
    PixelBufferRef compositeFrames(const PixelBufferRef& screen, CameraOverlay* overlay, std::string_view size,
                                   std::string_view position);

    // The same for a camera frame at hand: `scaled`, when given, is that frame already scaled to
    // the bubble's aspect-fitted size (used when its size matches).
    PixelBufferRef compositeFrames(const PixelBufferRef& screen, const PixelBufferRef& camera,
                                   const PixelBufferRef& scaled, std::string_view size, std::string_view position);

    // A buffer of width x height from the output pool; the pool is replaced when the size changes.
    // Null (logged) when the pool or the buffer cannot be made.
    PixelBufferRef getCompositePixelBuffer(int width, int height);

    // Emptied when a recording stops.
    void clearMaskCache() { maskCache_.clear(); }
    const MaskCache& maskCache() const { return maskCache_; }
    // The size the output pool was made for (0 x 0 before the first composite).
    int compositeBufferWidth() const { return compositeBufferWidth_; }
    int compositeBufferHeight() const { return compositeBufferHeight_; }
    const PixelBufferPool* compositeBufferPool() const { return compositeBufferPool_.get(); }

    // The aspect-fitted camera size the last composite needed (0 x 0 when it drew no bubble); the
    // overlay variant asks the camera for it, so its next frames arrive scaled.
    ScaledSize lastScaledSize() const { return lastScaledSize_; }

private:
    // Scratch sized for the bubble, replaced only when its size changes.
    static bool ensure(std::unique_ptr<PixelBuffer>& buffer, int width, int height);

    void logError(std::string_view text) const;

    size_t outputBuffers_;
    ErrorLog logError_;
    MaskCache maskCache_;
    std::unique_ptr<PixelBufferPool> compositeBufferPool_;
    int compositeBufferWidth_ = 0;
    int compositeBufferHeight_ = 0;
    std::unique_ptr<PixelBuffer> scaledScratch_;  // the camera scaled here when it did not come scaled
    std::unique_ptr<PixelBuffer> bubble_;         // the masked, premultiplied bubble
    ScaledSize lastScaledSize_;
};

}  // namespace orvo
