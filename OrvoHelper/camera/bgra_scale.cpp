#include "camera/bgra_scale.h"

#include <libyuv/scale_argb.h>

namespace orvo {

bool scaleBgra(const PixelBuffer& src, PixelBuffer& dst) {
    if (src.width() <= 0 || src.height() <= 0 || dst.width() <= 0 || dst.height() <= 0) return false;
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
    return libyuv::ARGBScale(src.data(), int(src.bytesPerRow()), src.width(), src.height(), dst.data(),
                             int(dst.bytesPerRow()), dst.width(), dst.height(), libyuv::kFilterBilinear) == 0;
}

}  // namespace orvo
