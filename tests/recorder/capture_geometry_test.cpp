#include <gtest/gtest.h>

#include "recorder/capture_geometry.h"

using namespace orvo;

namespace {

CaptureDisplay display(uint32_t id, int64_t pixelWidth, Rect frame) {
    return CaptureDisplay{id, pixelWidth, int64_t(frame.height * pixelWidth / frame.width), frame};
}

// A 2x display on the left, a 1x display to its right.
const std::vector<CaptureDisplay> kRetinaThenPlain = {display(1, 2880, {0, 0, 1440, 900}),
                                                      display(2, 1920, {1440, 0, 1920, 1080})};
const std::vector<CaptureDisplay> kPlainThenRetina = {display(2, 1920, {0, 0, 1920, 1080}),
                                                      display(1, 2880, {1920, 0, 1440, 900})};

}  // namespace

TEST(WindowScaleFactor, CentreDisplayThenFirstDisplayFallback) {
    struct Case {
        const std::vector<CaptureDisplay>* displays;
        Rect window;
        double factor;
        std::optional<uint32_t> containing;
        bool fromFirst;
    };
    const Case cases[] = {
        {&kRetinaThenPlain, {100, 100, 400, 300}, 2.0, 1, false},
        {&kRetinaThenPlain, {2000, 100, 400, 300}, 2.0, 2, true},   // 1x display: the first display's factor
        {&kPlainThenRetina, {2000, 100, 400, 300}, 2.0, 1, false},
        {&kPlainThenRetina, {100, 100, 400, 300}, 1.0, 2, true},    // first display is 1x too
        {&kRetinaThenPlain, {5000, 5000, 100, 100}, 2.0, std::nullopt, true},
        {&kRetinaThenPlain, {1240, 0, 400, 300}, 2.0, 2, true},     // centre x = 1440 belongs to the right display
    };
    for (const Case& c : cases) {
        WindowScale s = windowScaleFactor(*c.displays, c.window);
        EXPECT_DOUBLE_EQ(s.factor, c.factor) << c.window.x;
        EXPECT_EQ(s.containingDisplay, c.containing) << c.window.x;
        EXPECT_EQ(s.fromFirstDisplay, c.fromFirst) << c.window.x;
    }
    EXPECT_DOUBLE_EQ(windowScaleFactor({}, {0, 0, 10, 10}).factor, 1.0);
}

TEST(AudioDisplayForWindow, LargestOverlapEarlierOnTies) {
    struct Case { Rect window; uint32_t expected; };
    const Case cases[] = {
        {{100, 100, 400, 300}, 1},
        {{1340, 0, 400, 300}, 2},   // 100 px on the left, 300 px on the right
        {{1240, 0, 400, 300}, 1},   // 200 px each: the first listed wins
        {{-5000, -5000, 10, 10}, 1},  // no overlap anywhere: every area is zero, the first stays
    };
    for (const Case& c : cases) {
        const CaptureDisplay* d = audioDisplayForWindow(kRetinaThenPlain, c.window);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->displayID, c.expected) << c.window.x;
    }
    EXPECT_EQ(audioDisplayForWindow({}, {0, 0, 10, 10}), nullptr);
}
