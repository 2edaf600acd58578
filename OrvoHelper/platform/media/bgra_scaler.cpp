#include "platform/media/bgra_scaler.h"

#include <libyuv.h>

namespace orvo::media {

bool scaleBGRA(const PixelBuffer& src, PixelBuffer& dst) {
    if (src.width() <= 0 || src.height() <= 0 || dst.width() <= 0 || dst.height() <= 0) return false;
    // libyuv's "ARGB" is BGRA in memory order.
    return libyuv::ARGBScale(src.data(), int(src.bytesPerRow()), src.width(), src.height(), dst.data(),
                             int(dst.bytesPerRow()), dst.width(), dst.height(), libyuv::kFilterBox) == 0;
}

bool scaleOpaqueBGRA(const PixelBuffer& src, PixelBuffer& dst) {
    if (!scaleBGRA(src, dst)) return false;
    for (int y = 0; y < dst.height(); ++y) {
        auto* px = reinterpret_cast<uint32_t*>(dst.row(y));
        for (int x = 0; x < dst.width(); ++x) px[x] |= 0xFF000000u;
    }
    return true;
}

}  // namespace orvo::media
