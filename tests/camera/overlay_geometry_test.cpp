// Where the bubble goes and how big it is, for the sizes and corners the parent sends.
#include <gtest/gtest.h>

#include "camera/frame_rate_selection.h"
#include "camera/overlay_geometry.h"
#include "camera/rounded_mask.h"

namespace orvo {
namespace {

struct GeometryCase {
    const char* name;
    int W, H, cw, ch;
    const char* size;
    const char* position;
    OverlayRect expected;
    const char* key;
};

TEST(OverlayGeometry, BubbleRectanglesForSizesAndCorners) {
    const GeometryCase cases[] = {
        {"small bottom right", 1920, 1080, 1280, 720, "small", "bottomRight", {1612, 898, 288, 162}, "288x162"},
        {"medium", 1920, 1080, 1280, 720, "medium", "bottomRight", {1420, 790, 480, 270}, "480x270"},
        {"large", 1920, 1080, 1280, 720, "large", "bottomRight", {1228, 682, 672, 378}, "672x378"},
        {"unknown size", 1920, 1080, 1280, 720, "huge", "bottomRight", {1516, 844, 384, 216}, "384x216"},
        {"4:3 camera top left", 1440, 900, 640, 480, "small", "topLeft", {20, 20, 216, 162}, "216x162"},
        {"top right", 1920, 1080, 1280, 720, "small", "topRight", {1612, 20, 288, 162}, "288x162"},
        {"bottom left", 1920, 1080, 1280, 720, "small", "bottomLeft", {20, 898, 288, 162}, "288x162"},
        {"unknown corner", 1920, 1080, 1280, 720, "small", "middle", {1612, 898, 288, 162}, "288x162"},
        {"case matters", 1920, 1080, 1280, 720, "small", "TopLeft", {1612, 898, 288, 162}, "288x162"},
        // oh truncates: 1000 * 0.15 = 150; 150 / (1920 / 1080) = 84.375.
        {"truncation", 1000, 600, 1920, 1080, "small", "topLeft", {20, 20, 150, 84}, "150x84"},
        // A portrait camera reaches past a flat frame; drawing clips it.
        {"tall camera", 1920, 1080, 720, 1280, "large", "bottomRight", {1228, -134, 672, 1194}, "672x1194"},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = overlayRect(c.W, c.H, c.cw, c.ch, cameraSizeFraction(c.size), cameraCornerFromString(c.position));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, c.expected);
        EXPECT_EQ(maskKey(r->width, r->height), c.key);
    }
    EXPECT_DOUBLE_EQ(RoundedMask::radiusFor(288, 162), 24.3);
}

TEST(OverlayGeometry, NoBubbleBelowOnePixel) {
    EXPECT_FALSE(overlayRect(6, 100, 1280, 720, 0.15, CameraCorner::topLeft));      // ow = 0
    EXPECT_FALSE(overlayRect(100, 100, 10000, 10, 0.15, CameraCorner::topLeft));   // oh = 0
    EXPECT_FALSE(overlayRect(1920, 1080, 0, 720, 0.15, CameraCorner::topLeft));
}

TEST(OverlayGeometry, AspectFitFillsTheBubbleHeight) {
    EXPECT_EQ(aspectFitSize(1280, 720, 288, 162), (ScaledSize{288, 162}));
    // 150 x 84 from 16:9: s = 84 / 1080, width 149.33 rounds to 149, one column of screen shows.
    EXPECT_EQ(aspectFitSize(1920, 1080, 150, 84), (ScaledSize{149, 84}));
    EXPECT_EQ(aspectFitSize(640, 480, 216, 162), (ScaledSize{216, 162}));
}

CameraFormat format(int w, int h, std::vector<FrameRateRange> ranges) {
    return CameraFormat{0, w, h, std::move(ranges)};
}

TEST(FrameRateSelection, LastFormatThatRunsAtThirtyWins) {
    struct Case {
        const char* name;
        std::vector<CameraFormat> formats;
        std::optional<size_t> expected;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"only slower", {format(1920, 1080, {{5, 5}}), format(1280, 720, {{1, 15}})}, std::nullopt},
        {"only faster", {format(640, 480, {{60, 120}})}, std::nullopt},
        {"last of several", {format(640, 480, {{30, 30}}), format(1280, 720, {{1, 30}}), format(1920, 1080, {{5, 5}})}, 1},
        {"any range of a format", {format(640, 480, {{30, 30}}), format(1280, 720, {{5, 5}, {10, 10}, {30, 30}})}, 1},
        {"span covering 30", {format(640, 480, {{15, 15}}), format(800, 600, {{1, 60}})}, 1},
        // A device interval of 333333 x 100 ns reads as 30.00003 fps.
        {"rounded interval", {format(640, 480, {{30.00003, 30.00003}}), format(1280, 720, {{10, 10}})}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatForThirtyFps(c.formats), c.expected);
    }
}

}  // namespace
}  // namespace orvo
