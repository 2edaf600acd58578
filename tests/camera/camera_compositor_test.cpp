// The CPU compositor: what lands where, what passes through untouched, and its buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "camera/camera_compositor.h"
#include "camera/rounded_mask.h"
#include "camera_test_support.h"

namespace orvo {
namespace {

using testing::Bgra;
using testing::near;
using testing::pixel;
using testing::solidFrame;

constexpr Bgra kScreen{30, 20, 10, 255};
constexpr Bgra kCamera{50, 100, 200, 255};

std::vector<uint8_t> bytesOf(const PixelBuffer& b) {
    return std::vector<uint8_t>(b.data(), b.data() + b.bytesPerRow() * size_t(b.height()));
}

TEST(CameraCompositor, CameraInsideRoundedBubbleScreenEverywhereElse) {
    CameraCompositor compositor;
    auto screen = solidFrame(1920, 1080, kScreen);
    const auto before = bytesOf(*screen);
    auto camera = solidFrame(1280, 720, kCamera);

    PixelBufferRef out = compositor.compositeFrames(screen, camera, nullptr, "small", "bottomRight");
    ASSERT_TRUE(out);
    ASSERT_NE(out, screen);
    EXPECT_EQ(out->width(), 1920);
    EXPECT_EQ(out->height(), 1080);
    EXPECT_EQ(bytesOf(*screen), before) << "the captured frame must stay as captured for the streamers";

    // Bubble 288 x 162 at (1612, 898), corner radius 24.3.
    EXPECT_TRUE(near(pixel(*out, 1612 + 144, 898 + 81), kCamera));
    EXPECT_TRUE(near(pixel(*out, 1612 + 1, 898 + 81), kCamera));     // straight left edge
    EXPECT_TRUE(near(pixel(*out, 1612 + 287, 898 + 160), kScreen));  // clipped corner
    EXPECT_EQ(pixel(*out, 1612, 898).r, kScreen.r);                   // corner pixel: screen, exactly
    EXPECT_EQ(pixel(*out, 1611, 898 + 81).r, kScreen.r);              // just left of the bubble
    EXPECT_EQ(pixel(*out, 1612 + 144, 897).r, kScreen.r);             // just above it
    EXPECT_EQ(pixel(*out, 100, 100).g, kScreen.g);
    // On the anti-aliased arc the two mix by the mask's coverage.
    const RoundedMask mask(288, 162);
    int ex = 0, ey = 0;
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 25; ++x)
            if (std::abs(mask.at(x, y) - 128) < std::abs(mask.at(ex, ey) - 128)) ex = x, ey = y;
    const int a = mask.at(ex, ey);
    ASSERT_GT(a, 64);
    ASSERT_LT(a, 192);
    const int expectedRed = (kCamera.r * a + kScreen.r * (255 - a)) / 255;
    EXPECT_NEAR(pixel(*out, 1612 + ex, 898 + ey).r, expectedRed, 3);
    EXPECT_EQ(pixel(*out, 1612 + 144, 898 + 81).a, 255);
}

TEST(CameraCompositor, UsesTheCameraFrameAlreadyScaledWhenItFits) {
    CameraCompositor compositor;
    auto screen = solidFrame(1440, 900, kScreen);
    auto camera = solidFrame(640, 480, kCamera);
    // Marked in another colour, so the test sees which one was drawn.
    constexpr Bgra kScaledMark{0, 250, 0, 255};
    auto scaled = solidFrame(216, 162, kScaledMark);
    PixelBufferRef out = compositor.compositeFrames(screen, camera, scaled, "small", "topLeft");
    ASSERT_TRUE(out);
    EXPECT_TRUE(near(pixel(*out, 20 + 108, 20 + 81), kScaledMark));
    EXPECT_EQ(compositor.lastScaledSize(), (ScaledSize{216, 162}));
    // A scaled frame of a stale size is not used.
    auto stale = solidFrame(100, 75, kScaledMark);
    out = compositor.compositeFrames(screen, camera, stale, "small", "topLeft");
    EXPECT_TRUE(near(pixel(*out, 20 + 108, 20 + 81), kCamera));
}

TEST(CameraCompositor, BubbleReachingPastTheFrameIsClipped) {
    CameraCompositor compositor;
    auto screen = solidFrame(1920, 1080, kScreen);
    auto camera = solidFrame(720, 1280, kCamera);  // portrait: 672 x 1194 from y = -134
    PixelBufferRef out = compositor.compositeFrames(screen, camera, nullptr, "large", "bottomRight");
    ASSERT_TRUE(out);
    EXPECT_TRUE(near(pixel(*out, 1228 + 336, 0), kCamera));  // the bubble's top is cut off
    EXPECT_TRUE(near(pixel(*out, 1228 + 336, 1059), kCamera));
    EXPECT_EQ(pixel(*out, 1228 + 336, 1061).r, kScreen.r);   // the margin below
    EXPECT_EQ(pixel(*out, 1227, 500).r, kScreen.r);
}

TEST(CameraCompositor, FailuresPassTheScreenFrame) {
    std::vector<std::string> errors;
    CameraCompositor compositor(CameraCompositor::kOutputBuffers, [&](std::string_view e) { errors.emplace_back(e); });
    auto screen = solidFrame(1920, 1080, kScreen);
    // No overlay, or an overlay without a frame yet: each attempt says so.
    EXPECT_EQ(compositor.compositeFrames(screen, static_cast<CameraOverlay*>(nullptr), "small", "topLeft"), screen);
    EXPECT_EQ(compositor.compositeFrames(screen, nullptr, nullptr, "small", "topLeft"), screen);
    const std::vector<std::string> expected(2, "No camera frame available for composition");
    EXPECT_EQ(errors, expected);
    // A bubble under one pixel has no mask.
    auto tiny = solidFrame(6, 6, kScreen);
    EXPECT_EQ(compositor.compositeFrames(tiny, solidFrame(64, 48, kCamera), nullptr, "small", "topLeft"), tiny);
    EXPECT_EQ(compositor.maskCache().size(), 0u);
}

TEST(CameraCompositor, NoOutputBufferMeansNoComposite) {
    CameraCompositor compositor(2);
    auto screen = solidFrame(640, 360, kScreen);
    auto camera = solidFrame(320, 180, kCamera);
    auto a = compositor.compositeFrames(screen, camera, nullptr, "small", "topLeft");
    auto b = compositor.compositeFrames(screen, camera, nullptr, "small", "topLeft");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    // Both still held downstream: the caller writes the captured frame instead.
    EXPECT_EQ(compositor.compositeFrames(screen, camera, nullptr, "small", "topLeft"), nullptr);
    a.reset();
    EXPECT_TRUE(compositor.compositeFrames(screen, camera, nullptr, "small", "topLeft"));
}

TEST(CameraCompositor, OutputPoolFollowsTheScreenSizeAndMasksAreCachedBySize) {
    CameraCompositor compositor;
    auto camera = solidFrame(1280, 720, kCamera);
    auto big = compositor.compositeFrames(solidFrame(1920, 1080, kScreen), camera, nullptr, "small", "topLeft");
    const PixelBufferPool* firstPool = compositor.compositeBufferPool();
    EXPECT_EQ(compositor.compositeBufferWidth(), 1920);

    auto small = compositor.compositeFrames(solidFrame(1280, 720, kScreen), camera, nullptr, "small", "topLeft");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width(), 1280);
    EXPECT_EQ(compositor.compositeBufferWidth(), 1280);
    EXPECT_EQ(compositor.compositeBufferHeight(), 720);
    EXPECT_NE(compositor.compositeBufferPool(), firstPool);
    // A frame of the old pool still queued downstream keeps its pixels.
    EXPECT_TRUE(near(pixel(*big, 20 + 144, 20 + 81), kCamera));

    compositor.compositeFrames(solidFrame(1280, 720, kScreen), camera, nullptr, "large", "topLeft");
    const std::vector<std::string> keys = {"288x162", "192x108", "448x252"};
    EXPECT_EQ(compositor.maskCache().order(), keys);
    compositor.clearMaskCache();
    EXPECT_EQ(compositor.maskCache().size(), 0u);
}

}  // namespace
}  // namespace orvo
