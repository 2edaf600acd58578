#include "platform/synthetic/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvo::synthetic {
namespace {

constexpr uint32_t bgra(uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t(b) | (uint32_t(g) << 8) | (uint32_t(r) << 16) | (0xFFu << 24);
}

constexpr uint32_t kWhite = bgra(255, 255, 255);
constexpr uint32_t kBlack = bgra(0, 0, 0);
constexpr uint32_t kGrey = bgra(128, 128, 128);
constexpr uint32_t kBar = bgra(255, 210, 40);
constexpr double kBarCrossingSeconds = 4.0;

uint32_t* pixels(PixelBuffer& b, int y) { return reinterpret_cast<uint32_t*>(b.row(y)); }

// Dark, slowly drifting hues keep the code strip and the bar easy to tell apart.
uint32_t backgroundAt(double seconds) {
    auto channel = [&](double period, double phase) {
        return uint8_t(40 + 40 * std::sin(2 * M_PI * (seconds / period + phase)));
    };
    return bgra(channel(11.0, 0.0), channel(13.0, 0.33), channel(17.0, 0.66));
}

}  // namespace

int frameCodeSquareSize(int width) { return std::clamp(width / 40, 1, 16); }

void drawTestPattern(PixelBuffer& buffer, uint32_t frameIndex, double seconds) {
    const int w = buffer.width();
    const int h = buffer.height();
    if (w <= 0 || h <= 0) return;

    // Every row outside the code strip is the same, so one row is built and copied down.
    uint32_t* first = pixels(buffer, 0);
    std::fill_n(first, w, backgroundAt(seconds));
    const int barWidth = std::max(2, w / 24);
    const double travel = double(w + barWidth);
    const int barX = int(std::fmod(seconds / kBarCrossingSeconds, 1.0) * travel) - barWidth;
    const int barFrom = std::clamp(barX, 0, w);
    const int barTo = std::clamp(barX + barWidth, 0, w);
    std::fill(first + barFrom, first + barTo, kBar);
    const size_t rowBytes = size_t(w) * 4;
    for (int y = 1; y < h; ++y) std::memcpy(buffer.row(y), first, rowBytes);

    const int s = frameCodeSquareSize(w);
    const int stripRight = std::min(w, 2 * kFrameCodeOrigin + kFrameCodeBits * s);
    const int stripBottom = std::min(h, 2 * kFrameCodeOrigin + s);
    for (int y = 0; y < stripBottom; ++y) {
        uint32_t* row = pixels(buffer, y);
        std::fill_n(row, stripRight, kGrey);
        if (y < kFrameCodeOrigin || y >= kFrameCodeOrigin + s) continue;
        for (int bit = 0; bit < kFrameCodeBits; ++bit) {
            int x0 = kFrameCodeOrigin + bit * s;
            if (x0 >= w) break;
            int x1 = std::min(w, x0 + s);
            std::fill(row + x0, row + x1, (frameIndex >> bit) & 1u ? kWhite : kBlack);
        }
    }
}

std::optional<uint32_t> decodeFrameCode(const uint8_t* bgra, size_t bytesPerRow, int width, int height) {
    const int s = frameCodeSquareSize(width);
    const int y = kFrameCodeOrigin + s / 2;
    if (width < kFrameCodeOrigin + kFrameCodeBits * s || height <= y) return std::nullopt;
    uint32_t value = 0;
    const uint8_t* row = bgra + size_t(y) * bytesPerRow;
    for (int bit = 0; bit < kFrameCodeBits; ++bit) {
        const uint8_t* p = row + size_t(kFrameCodeOrigin + bit * s + s / 2) * 4;
        double luma = 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
        if (luma > 128.0) value |= 1u << bit;
    }
    return value;
}

}  // namespace orvo::synthetic
