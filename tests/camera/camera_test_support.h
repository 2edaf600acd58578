#pragma once
// Solid BGRA frames and pixel reads for the camera tests.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/pixel_buffer.h"

namespace orvo::testing {

struct Bgra {
    uint8_t b, g, r, a;
};

inline PixelBufferRef solidFrame(int width, int height, Bgra c) {
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->row(y);
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = c.b;
            row[4 * x + 1] = c.g;
            row[4 * x + 2] = c.r;
            row[4 * x + 3] = c.a;
        }
    }
    return buffer;
}

inline Bgra pixel(const PixelBuffer& b, int x, int y) {
    const uint8_t* p = b.row(y) + 4 * x;
    return Bgra{p[0], p[1], p[2], p[3]};
}

// Colour channels within `tolerance` (alpha is not compared).
inline bool near(Bgra a, Bgra b, int tolerance = 2) {
    return std::abs(a.b - b.b) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.r - b.r) <= tolerance;
}

}  // namespace orvo::testing
