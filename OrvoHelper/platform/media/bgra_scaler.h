#pragma once
// Scaling of BGRA images (libyuv) with a filter fit for still pictures.
#include "platform/pixel_buffer.h"

namespace orvo::media {

// Fills `dst` with all of `src`, stretched to dst's size; box filtering, which averages every
// source pixel when shrinking and is bilinear when growing. False on failure. Any thread.
bool scaleBGRA(const PixelBuffer& src, PixelBuffer& dst);

}  // namespace orvo::media
