#pragma once
// The synthetic camera's picture: a flat green background with a magenta square that crosses the
// picture from left to right once every two seconds of frames, vertically centred. Its colours
// stand apart from the synthetic screen's (dark drifting background, yellow bar, grey code strip),
// so a decoded recording shows where the bubble is and that the camera moves.
//
// For a source of w x h at frame k of a camera running at r fps: side = max(2, h / 4),
// period = max(2, round(2 r)) frames, x = (k mod period) * (w - side) / period,
// y = (h - side) / 2 (integer division throughout).
#include <cstdint>

#include "platform/pixel_buffer.h"

namespace orvo::synthetic {

struct Rgb {
    uint8_t r, g, b;
};
inline constexpr Rgb kCameraBackground{40, 200, 120};
inline constexpr Rgb kCameraMarker{230, 40, 200};

struct CameraMarkerRect {
    int x = 0;
    int y = 0;
    int side = 0;
};

CameraMarkerRect cameraMarkerAt(int width, int height, int64_t frameIndex, double frameRate);

// Draws frame k of a width x height camera into `buffer`, scaled to the buffer's own size.
void drawCameraPattern(PixelBuffer& buffer, int width, int height, int64_t frameIndex, double frameRate);

}  // namespace orvo::synthetic
