#include "catalog/thumbnails.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "platform/log.h"
#include "platform/media/base64.h"
#include "platform/media/bgra_scaler.h"
#include "platform/media/png_encoder.h"
#include "protocol/errors.h"

namespace orvo {
namespace {

[[noreturn]] void thumbnailFailed() { throw RecorderError(RecorderErrorCode::thumbnailFailed); }

std::optional<ThumbnailSize> allowedSize(int64_t width, double height) {
    if (!isThumbnailWidthAllowed(width) || !std::isfinite(height) || height < 1 || height > double(kMaxThumbnailSide))
        return std::nullopt;
    if (width * int64_t(height) > kMaxThumbnailPixels) return std::nullopt;
    return ThumbnailSize{int(width), int(height)};
}

std::string describe(const Rect& r) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "(%.1f, %.1f, %.1f, %.1f)", r.x, r.y, r.width, r.height);
    return buf;
}

std::string heightText(double h) { return std::isfinite(h) && std::fabs(h) < 9e18 ? std::to_string(int64_t(h)) : "nan"; }

// Scales the screenshot to `size` and encodes it; every failure is thumbnailFailed.
std::string renderAndEncode(const PixelBuffer& image, ThumbnailSize size) {
    try {
        std::optional<std::vector<uint8_t>> png;
        if (image.width() == size.width && image.height() == size.height) {
            png = media::encodePNG(image);
        } else {
            PixelBuffer scaled(size.width, size.height);
            // Screenshots are opaque (the platform gives them so).
            if (!media::scaleOpaqueBGRA(image, scaled)) thumbnailFailed();
            png = media::encodePNG(scaled);
        }
        if (!png) thumbnailFailed();
        std::optional<std::string> text = media::base64Encode(png->data(), png->size());
        if (!text) thumbnailFailed();
        return std::move(*text);
    } catch (const std::bad_alloc&) {
        thumbnailFailed();
    }
}

}  // namespace

bool isThumbnailWidthAllowed(int64_t width) { return width >= 1 && width <= kMaxThumbnailSide; }

std::optional<ThumbnailSize> displayThumbnailSize(const Rect& bounds, int64_t width) {
    if (!isThumbnailWidthAllowed(width)) return std::nullopt;
    return allowedSize(width, std::trunc(bounds.height * double(width) / bounds.width));
}

std::optional<ThumbnailSize> windowThumbnailSize(int imageWidth, int imageHeight, int64_t width) {
    if (!isThumbnailWidthAllowed(width)) return std::nullopt;
    return allowedSize(width, std::trunc(double(width) / double(imageWidth) * double(imageHeight)));
}

std::string generateDisplayThumbnail(Platform& platform, uint32_t displayID, int64_t width) {
    const Logger& log = recorderLog();
    log.info("DEBUG: generateDisplayThumbnail started for display ID " + std::to_string(displayID));
    ShareableContent content = platform.capture().shareableContent(false, true);
    const CaptureDisplay* display = nullptr;
    for (const CaptureDisplay& d : content.displays)
        if (d.displayID == displayID) display = &d;
    if (!display) {
        log.error("DEBUG: Display with ID " + std::to_string(displayID) + " not found");
        throw RecorderError(RecorderErrorCode::noDisplay);
    }
    const Rect bounds = display->frame;
    log.info("DEBUG: Display bounds: " + describe(bounds));
    const double height = std::trunc(bounds.height * double(width) / bounds.width);
    log.info("DEBUG: Calculated scaled height: " + heightText(height));
    std::optional<ThumbnailSize> size = displayThumbnailSize(bounds, width);
    if (!size) {
        log.error("DEBUG: Refusing a thumbnail of " + std::to_string(width) + " by " + heightText(height) + " pixels");
        thumbnailFailed();
    }
    log.info("DEBUG: About to call CGWindowListCreateImage");
    PixelBufferRef image = platform.screenshots().captureDisplay(*display);
    if (!image) {
        log.error("DEBUG: CGWindowListCreateImage failed");
        thumbnailFailed();
    }
    return renderAndEncode(*image, *size);
}

std::string generateWindowThumbnail(Platform& platform, uint32_t windowID, int64_t width) {
    ShareableContent content = platform.capture().shareableContent(false, true);
    const CaptureWindow* window = nullptr;
    for (const CaptureWindow& w : content.windows)
        if (w.windowID == windowID && w.onScreen) window = &w;
    if (!window) throw RecorderError(RecorderErrorCode::noWindow);
    // The height needs the screenshot; the width alone can already rule the request out.
    if (!isThumbnailWidthAllowed(width)) thumbnailFailed();
    PixelBufferRef image = platform.screenshots().captureWindow(*window);
    if (!image) thumbnailFailed();
    std::optional<ThumbnailSize> size = windowThumbnailSize(image->width(), image->height(), width);
    if (!size) thumbnailFailed();
    return renderAndEncode(*image, *size);
}

}  // namespace orvo
