// The bubble's rounded mask and the cache that keeps ten of them.
#include <gtest/gtest.h>

#include <cmath>

#include "camera/mask_cache.h"
#include "camera/rounded_mask.h"

namespace orvo {
namespace {

TEST(RoundedMask, RoundedRectangleWithSmoothEdge) {
    const RoundedMask m(288, 162);  // radius 24.3
    EXPECT_EQ(m.at(0, 0), 0);
    EXPECT_EQ(m.at(287, 161), 0);
    EXPECT_EQ(m.at(144, 81), 255);
    EXPECT_EQ(m.at(0, 81), 255);    // straight edges are fully inside
    EXPECT_EQ(m.at(144, 0), 255);
    // The arc is anti-aliased: a band about one pixel wide, a quarter circle long, of partial
    // coverage, rising from the outside in.
    int partial = 0, halfway = 0;
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 25; ++x) {
            const uint8_t v = m.at(x, y);
            partial += v > 0 && v < 255;
            halfway += v >= 64 && v <= 192;
        }
    EXPECT_GT(partial, 25);
    EXPECT_LT(partial, 70);
    EXPECT_GT(halfway, 5);
    for (int i = 1; i < 25; ++i) ASSERT_GE(m.at(i, i), m.at(i - 1, i - 1));
    // The four corners are mirror images.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) {
            ASSERT_EQ(m.at(x, y), m.at(287 - x, y));
            ASSERT_EQ(m.at(x, y), m.at(x, 161 - y));
            ASSERT_EQ(m.at(x, y), m.at(287 - x, 161 - y));
        }
    // Its coverage is the rounded rectangle's area: w h - (4 - pi) r^2.
    double covered = 0;
    for (int y = 0; y < 162; ++y)
        for (int x = 0; x < 288; ++x) covered += m.at(x, y) / 255.0;
    const double r = 24.3;
    EXPECT_NEAR(covered, 288.0 * 162.0 - (4 - M_PI) * r * r, 2.0);
}

TEST(RoundedMask, TinyMasksStayInBounds) {
    for (auto [w, h] : {std::pair{1, 1}, {2, 1}, {1, 7}, {3, 3}}) {
        const RoundedMask m(w, h);
        EXPECT_EQ(m.width(), w);
        EXPECT_GT(m.at(w / 2, h / 2), 0);
    }
}

TEST(MaskCache, KeepsTenMostRecentlyUsed) {
    MaskCache cache;
    const auto first = cache.mask(100, 50);
    for (int i = 1; i <= 9; ++i) cache.mask(100 + i, 50);
    EXPECT_EQ(cache.size(), 10u);
    // A hit returns the same mask and moves its key to the end.
    EXPECT_EQ(cache.mask(100, 50), first);
    EXPECT_EQ(cache.order().front(), "101x50");
    EXPECT_EQ(cache.order().back(), "100x50");
    // An eleventh size evicts the least recently used one, no longer the first drawn.
    cache.mask(200, 100);
    const std::vector<std::string> expected = {"102x50", "103x50", "104x50", "105x50", "106x50",
                                               "107x50", "108x50", "109x50", "100x50", "200x100"};
    EXPECT_EQ(cache.order(), expected);
    EXPECT_EQ(cache.mask(100, 50), first);
    // The evicted size is drawn anew.
    cache.mask(101, 50);
    EXPECT_EQ(cache.order().back(), "101x50");
    EXPECT_EQ(cache.size(), 10u);
    cache.clear();
    EXPECT_TRUE(cache.order().empty());
    EXPECT_NE(cache.mask(100, 50), first);
}

}  // namespace
}  // namespace orvo
