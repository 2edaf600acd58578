#pragma once
// Thumbnails of displays and windows: a still image scaled to the requested width (aspect kept),
// as PNG in Base64 text.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/geometry.h"
#include "platform/platform.h"

namespace orvo {

// The largest thumbnail made: at most 16384 pixels a side (where common PNG viewers and GPU
// textures stop) and at most 2^25 pixels in all (an 8K frame, 7680 x 4320, fits; 128 MiB as
// BGRA). Anything larger is no thumbnail and is refused before anything is allocated for it.
inline constexpr int64_t kMaxThumbnailSide = 16384;
inline constexpr int64_t kMaxThumbnailPixels = int64_t(1) << 25;

struct ThumbnailSize {
    int width = 0;
    int height = 0;
    bool operator==(const ThumbnailSize&) const = default;
};

// Whether a thumbnail can be `width` pixels wide at all.
bool isThumbnailWidthAllowed(int64_t width);

// A display's thumbnail: height = trunc(bounds height x width / bounds width), in double
// precision in that order. None when the size is not allowed or not finite.
std::optional<ThumbnailSize> displayThumbnailSize(const Rect& bounds, int64_t width);

// A window's thumbnail: height = trunc(width / image width x image height), in double precision
// in that order, from the screenshot's pixel size. None when the size is not allowed.
std::optional<ThumbnailSize> windowThumbnailSize(int imageWidth, int imageHeight, int64_t width);

// Both run on the command's task and block for the content query and the grab. They throw the
// content query's error unchanged, RecorderError noDisplay / noWindow when the display or window
// is not among the on-screen ones, and thumbnailFailed for everything after that.
std::string generateDisplayThumbnail(Platform& platform, uint32_t displayID, int64_t width);
std::string generateWindowThumbnail(Platform& platform, uint32_t windowID, int64_t width);

}  // namespace orvo
