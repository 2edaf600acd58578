#pragma once
// Where the camera bubble goes on a screen frame and how big it is.
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

enum class CameraCorner { topLeft, topRight, bottomLeft, bottomRight };

// "topLeft", "topRight", "bottomLeft"; anything else is bottom right.
CameraCorner cameraCornerFromString(std::string_view position);
// Bubble width as a share of the screen width: "small" 0.15, "medium" 0.25, "large" 0.35,
// anything else 0.2.
double cameraSizeFraction(std::string_view size);

inline constexpr int kCameraOverlayMargin = 20;

// The bubble on a width x height screen frame, in pixels from the frame's top-left corner. It may
// reach past the frame's edges (a tall camera on a flat frame); drawing clips it.
struct OverlayRect {
    int x = 0;
    int y = 0;
    int width = 0;   // ow
    int height = 0;  // oh
    bool operator==(const OverlayRect&) const = default;
};

// ow = trunc(W x fraction), oh = trunc(ow / (cw / ch)); none when either comes out below one pixel
// or a size is not positive.
std::optional<OverlayRect> overlayRect(int screenWidth, int screenHeight, int cameraWidth, int cameraHeight,
                                       double fraction, CameraCorner corner);

// The camera image aspect-fitted into the bubble, s = min(oh / ch, ow / cw), rounded to whole
// pixels and never larger than the bubble. It sits at the bubble's left and bottom edges.
struct ScaledSize {
    int width = 0;
    int height = 0;
    bool operator==(const ScaledSize&) const = default;
};
ScaledSize aspectFitSize(int cameraWidth, int cameraHeight, int overlayWidth, int overlayHeight);

// "288x162": the mask cache's key for a bubble size.
std::string maskKey(int width, int height);

}  // namespace orvo
