#include "camera/overlay_geometry.h"

#include <algorithm>
#include <cmath>

namespace orvo {

CameraCorner cameraCornerFromString(std::string_view position) {
    if (position == "topLeft") return CameraCorner::topLeft;
    if (position == "topRight") return CameraCorner::topRight;
    if (position == "bottomLeft") return CameraCorner::bottomLeft;
    return CameraCorner::bottomRight;
}

double cameraSizeFraction(std::string_view size) {
    if (size == "small") return 0.15;
    if (size == "medium") return 0.25;
    if (size == "large") return 0.35;
    return 0.2;
}

std::optional<OverlayRect> overlayRect(int W, int H, int cw, int ch, double fraction, CameraCorner corner) {
    if (W <= 0 || H <= 0 || cw <= 0 || ch <= 0) return std::nullopt;
    const double owExact = std::trunc(double(W) * fraction);
    const double ohExact = std::trunc(owExact / (double(cw) / double(ch)));
    if (!(owExact >= 1) || !(ohExact >= 1) || ohExact > 1e7) return std::nullopt;
    OverlayRect r;
    r.width = int(owExact);
    r.height = int(ohExact);
    const bool left = corner == CameraCorner::topLeft || corner == CameraCorner::bottomLeft;
    const bool top = corner == CameraCorner::topLeft || corner == CameraCorner::topRight;
    r.x = left ? kCameraOverlayMargin : W - r.width - kCameraOverlayMargin;
    r.y = top ? kCameraOverlayMargin : H - r.height - kCameraOverlayMargin;
    return r;
}

ScaledSize aspectFitSize(int cw, int ch, int ow, int oh) {
    const double s = std::min(double(oh) / double(ch), double(ow) / double(cw));
    ScaledSize out;
    out.width = std::clamp(int(std::lround(double(cw) * s)), 1, ow);
    out.height = std::clamp(int(std::lround(double(ch) * s)), 1, oh);
    return out;
}

std::string maskKey(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

}  // namespace orvo
