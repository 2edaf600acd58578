#include "platform/synthetic/synthetic_screenshots.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace orvo::synthetic {
namespace {

uint32_t opaque(uint32_t rgb) { return rgb | 0xFF000000u; }  // 0xRRGGBB as BGRA bytes in memory

void fill(PixelBuffer& img, int x0, int y0, int x1, int y1, uint32_t rgb) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, img.width());
    y1 = std::min(y1, img.height());
    for (int y = y0; y < y1; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(img.row(y));
        std::fill(row + x0, row + std::max(x0, x1), opaque(rgb));
    }
}

// The window's picture in the rectangle (x, y, w, h) of `img`.
void drawWindow(PixelBuffer& img, int x, int y, int w, int h, uint32_t rgb) {
    fill(img, x, y, x + w, y + h, rgb);
    fill(img, x, y, x + w / 2, y + h / 2, 0xFFFFFF);
}

PixelBufferRef makeImage(double width, double height) {
    long w = std::lround(width), h = std::lround(height);
    if (w <= 0 || h <= 0 || w > 32768 || h > 32768) return nullptr;
    try {
        return std::make_shared<PixelBuffer>(int(w), int(h));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

PixelBufferRef SyntheticScreenshots::captureDisplay(const CaptureDisplay& display) {
    if (scene_.screenshotFails) return nullptr;
    PixelBufferRef img = makeImage(display.frame.width, display.frame.height);
    if (!img) return nullptr;
    fill(*img, 0, 0, img->width(), img->height(), kDesktopColor);
    for (auto it = scene_.windows.rbegin(); it != scene_.windows.rend(); ++it) {
        if (!it->onScreen) continue;
        const Rect& f = it->frame;
        drawWindow(*img, int(std::lround(f.x - display.frame.x)), int(std::lround(f.y - display.frame.y)),
                   int(std::lround(f.width)), int(std::lround(f.height)), windowColor(scene_, it->windowID));
    }
    return img;
}

PixelBufferRef SyntheticScreenshots::captureWindow(const CaptureWindow& window) {
    if (scene_.screenshotFails || !window.onScreen) return nullptr;
    double scale = 1.0;
    const Point centre{window.frame.midX(), window.frame.midY()};
    for (const CaptureDisplay& d : scene_.displays)
        if (d.frame.contains(centre) && d.frame.width > 0) {
            scale = double(d.width) / d.frame.width;
            break;
        }
    PixelBufferRef img = makeImage(window.frame.width * scale, window.frame.height * scale);
    if (!img) return nullptr;
    drawWindow(*img, 0, 0, img->width(), img->height(), windowColor(scene_, window.windowID));
    return img;
}

}  // namespace orvo::synthetic
