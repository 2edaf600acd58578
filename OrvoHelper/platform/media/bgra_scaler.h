#pragma once
// Scaling of BGRA images (libyuv) with a filter fit for still pictures.
#include "platform/pixel_buffer.h"

namespace orvo::media {

// Fills `dst` with all of `src`, stretched to dst's size; box filtering, which averages every
// source pixel when shrinking and is bilinear when growing. False on failure. Any thread.
// libyuv averages in fixed point with a truncated reciprocal: at ratios that are not a power of
// two a flat area comes out up to 2 levels low (255 becomes 253).
bool scaleBGRA(const PixelBuffer& src, PixelBuffer& dst);

// The same for an opaque image, whose alpha stays 255 (the rounding above would leave it at 253,
// a slightly see-through picture).
bool scaleOpaqueBGRA(const PixelBuffer& src, PixelBuffer& dst);

}  // namespace orvo::media
