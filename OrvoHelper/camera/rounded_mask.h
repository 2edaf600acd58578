#pragma once
// The bubble's shape: a rounded rectangle filling the whole mask, as 8-bit coverage (255 inside,
// 0 outside, edge pixels by how much of them the shape covers).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvo {

class RoundedMask {
public:
    // Corner radius 0.15 x min(width, height). Throws std::bad_alloc; width and height >= 1.
    RoundedMask(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    double radius() const { return radius_; }
    size_t bytesPerRow() const { return size_t(width_); }
    const uint8_t* data() const { return alpha_.get(); }
    uint8_t at(int x, int y) const { return alpha_[size_t(y) * size_t(width_) + size_t(x)]; }

    static double radiusFor(int width, int height);

private:
    int width_;
    int height_;
    double radius_;
    std::unique_ptr<uint8_t[]> alpha_;
};

}  // namespace orvo
