#pragma once
// Bilinear scaling of a whole BGRA buffer into another (libyuv). libyuv allocates a row buffer on
// every call, so the screen sample path scales only when the camera side has not done it already.
#include "platform/pixel_buffer.h"

namespace orvo {

// False when a size is not positive or libyuv refuses.
bool scaleBgra(const PixelBuffer& source, PixelBuffer& destination);

}  // namespace orvo
