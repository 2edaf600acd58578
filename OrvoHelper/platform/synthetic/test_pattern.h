#pragma once
// The synthetic screen: a cheap moving picture with the frame index drawn in as a binary code.
//
// Picture: a background whose colour drifts slowly and a vertical bar that crosses the frame
// from left to right every 4 seconds. Both are functions of the frame's time since capture start
// only, so a frame can be redrawn exactly.
//
// Frame code: the 32-bit frame index (counting every frame tick since capture start, including
// ticks whose frame was skipped or carries a non-complete status), bit 0 first.
//   square size s = 16 when the frame is at least 640 px wide, else max(1, width / 40);
//   bit i is the square with top-left corner (8 + i * s, 8), s × s pixels, squares touching;
//   white (255,255,255) is 1, black (0,0,0) is 0;
//   the squares sit on a mid-grey (128,128,128) strip covering x in [0, 16 + 32 s), y in
//   [0, 16 + s), clipped to the frame.
// To read it back (also after H.264): take the pixel at (8 + i * s + s / 2, 8 + s / 2) for each
// bit; luma > 128 means 1. Frames narrower than 40 px or lower than 8 + s px hold no full code.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/pixel_buffer.h"

namespace orvo::synthetic {

inline constexpr int kFrameCodeBits = 32;
inline constexpr int kFrameCodeOrigin = 8;

int frameCodeSquareSize(int width);

// Draws the whole frame. `seconds`: the frame tick's time since capture start.
void drawTestPattern(PixelBuffer& buffer, uint32_t frameIndex, double seconds);

// Reads the code back from BGRA pixels; none when the frame is too small to hold it.
std::optional<uint32_t> decodeFrameCode(const uint8_t* bgra, size_t bytesPerRow, int width, int height);

}  // namespace orvo::synthetic
