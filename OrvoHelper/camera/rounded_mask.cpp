#include "camera/rounded_mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvo {
namespace {

// 8 x 8 samples per edge pixel: 65 coverage levels, finer than the 8-bit blend can show at the
// radii a bubble has (about 10 to 100 pixels).
constexpr int kSamples = 8;

}  // namespace

double RoundedMask::radiusFor(int width, int height) { return 0.15 * double(std::min(width, height)); }

RoundedMask::RoundedMask(int width, int height)
    : width_(width), height_(height), radius_(radiusFor(width, height)),
      alpha_(new uint8_t[size_t(width) * size_t(height)]) {
    std::memset(alpha_.get(), 255, size_t(width) * size_t(height));
    // Only the corner squares differ from full coverage; each is the top-left one mirrored.
    const double r = radius_;
    const int block = std::min({int(std::ceil(r)), width, height});
    for (int j = 0; j < block; ++j) {
        for (int i = 0; i < block; ++i) {
            int inside = 0;
            for (int b = 0; b < kSamples; ++b) {
                const double y = j + (b + 0.5) / kSamples;
                for (int a = 0; a < kSamples; ++a) {
                    const double x = i + (a + 0.5) / kSamples;
                    const double dx = r - x;
                    const double dy = r - y;
                    if (dx <= 0 || dy <= 0 || dx * dx + dy * dy <= r * r) ++inside;
                }
            }
            const auto v = uint8_t((inside * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
            const int right = width - 1 - i;
            const int bottom = height - 1 - j;
            alpha_[size_t(j) * width + i] = v;
            alpha_[size_t(j) * width + right] = v;
            alpha_[size_t(bottom) * width + i] = v;
            alpha_[size_t(bottom) * width + right] = v;
        }
    }
}

}  // namespace orvo
