/*
 * Table-driven checks of two pure functions from the catalog code: one turns a hex string into
 * colour components, the other decides whether a window may be recorded. Both tests walk an array
 * of cases and attach the input or a short reason to each check, so a failure names its row. In
 * the window table, a rejected row departs from an acceptable window in a single property, which
 * ties the failure to one rule.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "catalog/window_filter.h"
#include "catalog/window_outline.h"

using namespace orvo;

TEST(HexColor, DecodesTheThreeLengths) {
    struct Case { const char* text; std::optional<std::array<int, 4>> rgba; };
    // Length is judged after blanks, '#' and ';' are stripped from the ends: 3, 6 or 8 characters
    // decode, while 5 or 10 give no colour. Three digits are doubled, so "abc" gives 0xAA, 0xBB,
    // 0xCC; eight put alpha first, so 0x80 becomes 128. Bad digits do not reject the string:
    // "12zz56" stops at the first z and keeps 0x12, which lands in blue.
    const Case cases[] = {
        {"abc", std::array<int, 4>{170, 187, 204, 255}},
        {"80FF0000", std::array<int, 4>{255, 0, 0, 128}},
        {"#FF0000", std::array<int, 4>{255, 0, 0, 255}},
        {"  #ff8800;", std::array<int, 4>{255, 136, 0, 255}},
        {"zzzzzz", std::array<int, 4>{0, 0, 0, 255}},
        {"12345", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"0x1234", std::array<int, 4>{0x00, 0x12, 0x34, 255}},
        {"12zz56", std::array<int, 4>{0, 0, 0x12, 255}},
        {"#1234567890", std::nullopt},
    };
    for (const Case& c : cases) {
        auto color = colorFromHexString(c.text);
        ASSERT_EQ(color.has_value(), c.rgba.has_value()) << c.text;
        // An expected rejection ends here, because the component checks below dereference both
        // optionals.
        if (!color) continue;
        EXPECT_DOUBLE_EQ(color->red, (*c.rgba)[0] / 255.0) << c.text;
        EXPECT_DOUBLE_EQ(color->green, (*c.rgba)[1] / 255.0) << c.text;
        EXPECT_DOUBLE_EQ(color->blue, (*c.rgba)[2] / 255.0) << c.text;
        EXPECT_DOUBLE_EQ(color->alpha, (*c.rgba)[3] / 255.0) << c.text;
    }
}

TEST(WindowFilter, EveryRule) {
    // The default bundle is one the filter accepts; passing nullopt leaves the owning application
    // unset, which is how the "no owner" row is built.
    auto make = [](std::optional<std::string> title, Rect frame, std::optional<std::string> bundle = "org.x.app") {
        CaptureWindow w;
        w.windowID = 1;
        w.title = std::move(title);
        w.frame = frame;
        if (bundle) w.owningApplication = RunningApplication{*bundle, "App", 1};
        return w;
    };
    struct Case { CaptureWindow w; bool kept; const char* why; };
    const Case cases[] = {
        {make("Doc", {0, 0, 100, 100}), true, "exactly 100x100"},
        {make("Doc", {0, 0, 99, 500}), false, "99 wide"},
        {make("Doc", {0, 0, 500, 99.9}), false, "99.9 high"},
        {make("Doc", {10000, 10000, 500, 500}), true, "origin 10000"},
        {make("Doc", {10000.5, 0, 500, 500}), false, "x 10000.5"},
        {make("Doc", {0, 10000.5, 500, 500}), false, "y 10000.5"},
        {make("Doc", {-5000, -5000, 500, 500}), true, "negative origin"},
        {make(std::nullopt, {0, 0, 500, 500}), false, "no title"},
        {make("", {0, 0, 500, 500}), false, "empty title"},
        {make("Doc", {0, 0, 500, 500}, std::nullopt), false, "no owner"},
        {make("Doc", {0, 0, 500, 500}, "com.apple.dock"), false, "dock"},
        {make("Doc", {0, 0, 500, 500}, "com.apple.AirPlayUIAgent"), false, "last excluded bundle"},
        {make("Doc", {0, 0, 500, 500}, "com.apple.Dock"), true, "bundle match is exact"},
        {make("Clock", {0, 0, 500, 500}), false, "Clock"},
        {make("Wall Clock Pro", {0, 0, 500, 500}), false, "contains Clock"},
        {make("clock", {0, 0, 500, 500}), true, "lower-case clock"},
        {make("Item-0", {0, 0, 500, 500}), false, "Item-0"},
        {make("xStatusIndicator", {0, 0, 500, 500}), false, "StatusIndicator"},
        {make("BentoBox", {0, 0, 500, 500}), false, "BentoBox"},
        {make("FocusModes", {0, 0, 500, 500}), false, "FocusModes"},
        {make("Menubar", {0, 0, 500, 500}), false, "Menubar"},
        {make("Battery", {0, 0, 500, 500}), false, "Battery"},
        {make("WiFi", {0, 0, 500, 500}), false, "WiFi"},
        {make("Sound Settings", {0, 0, 500, 500}), false, "Sound"},
    };
    for (const Case& c : cases) EXPECT_EQ(isRecordableWindow(c.w), c.kept) << c.why;
}
