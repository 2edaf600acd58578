#include "platform/synthetic/camera_pattern.h"

#include <algorithm>
#include <cmath>

namespace orvo::synthetic {
namespace {

constexpr uint32_t bgra(Rgb c) { return uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16) | 0xFF000000u; }

}  // namespace

CameraMarkerRect cameraMarkerAt(int width, int height, int64_t frameIndex, double frameRate) {
    CameraMarkerRect m;
    m.side = std::max(2, height / 4);
    const int64_t period = std::max<int64_t>(2, std::llround(2 * frameRate));
    m.x = int((frameIndex % period) * std::max(0, width - m.side) / period);
    m.y = std::max(0, (height - m.side) / 2);
    return m;
}

void drawCameraPattern(PixelBuffer& buffer, int width, int height, int64_t frameIndex, double frameRate) {
    const int bw = buffer.width();
    const int bh = buffer.height();
    if (bw <= 0 || bh <= 0 || width <= 0 || height <= 0) return;
    const CameraMarkerRect m = cameraMarkerAt(width, height, frameIndex, frameRate);
    // The marker in buffer pixels: the source picture scaled to the buffer.
    const int x0 = int(int64_t(m.x) * bw / width), x1 = int(int64_t(m.x + m.side) * bw / width);
    const int y0 = int(int64_t(m.y) * bh / height), y1 = int(int64_t(m.y + m.side) * bh / height);
    for (int y = 0; y < bh; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(buffer.row(y));
        std::fill_n(row, bw, bgra(kCameraBackground));
        if (y >= y0 && y < y1) std::fill(row + std::clamp(x0, 0, bw), row + std::clamp(x1, 0, bw), bgra(kCameraMarker));
    }
}

}  // namespace orvo::synthetic
