#include "platform/media/bgra_scaler.h"

#include <libyuv.h>

namespace orvo::media {

bool scaleBGRA(const PixelBuffer& src, PixelBuffer& dst) {
    if (src.width() <= 0 || src.height() <= 0 || dst.width() <= 0 || dst.height() <= 0) return false;
    // libyuv's "ARGB" is BGRA in memory order.
    return libyuv::ARGBScale(src.data(), int(src.bytesPerRow()), src.width(), src.height(), dst.data(),
                             int(dst.bytesPerRow()), dst.width(), dst.height(), libyuv::kFilterBox) == 0;
}

}  // namespace orvo::media
