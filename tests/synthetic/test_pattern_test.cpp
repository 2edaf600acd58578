/*
 * Draws the synthetic test picture into pixel buffers and checks it in two ways: by decoding the
 * frame number back out of it, and by reading single pixels against the fixed layout. The number
 * is a row of 32 black or white squares, lowest bit first, inside a grey strip at the top, with a
 * moving picture below. Frames too small for the squares must still be drawn, but must decode to
 * nothing.
 */
#include "platform/synthetic/test_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/pixel_buffer.h"

namespace orvo::synthetic {
namespace {

// memcpy reads the four bytes as one value without relying on alignment or pointer casts.
uint32_t pixelAt(const PixelBuffer& b, int x, int y) {
    uint32_t v;
    std::memcpy(&v, b.row(y) + size_t(x) * 4, 4);
    return v;
}

constexpr uint32_t kWhite = 0xFFFFFFFF, kBlack = 0xFF000000, kGrey = 0xFF808080;

TEST(TestPattern, CodeRoundTripsAcrossSizesAndValues) {
    struct Size { int w, h; int square; };
    // The squares fit min(16, width / 40) in whole numbers: 639 gives 15 and 40 gives 1.
    const Size sizes[] = {{1920, 1080, 16}, {640, 360, 16}, {639, 360, 15}, {320, 240, 8}, {100, 60, 2}, {40, 12, 1}};
    const uint32_t values[] = {0u, 1u, 2u, 0x80000000u, 0xA5A5A5A5u, 0xFFFFFFFFu, 123456u};
    for (const Size& s : sizes) {
        EXPECT_EQ(frameCodeSquareSize(s.w), s.square) << s.w;
        PixelBuffer buf(s.w, s.h);
        for (uint32_t v : values) {
            drawTestPattern(buf, v, 1.234);
            auto decoded = decodeFrameCode(buf.data(), buf.bytesPerRow(), s.w, s.h);
            ASSERT_TRUE(decoded) << s.w << "x" << s.h;
            EXPECT_EQ(*decoded, v) << s.w << "x" << s.h;
        }
    }
}

TEST(TestPattern, LayoutMatchesTheDocumentedCode) {
    PixelBuffer buf(1920, 1080);
    const uint32_t index = 0b101;  // bits 0 and 2 set
    drawTestPattern(buf, index, 0.0);
    // Squares: 16 px, from (8,8), bit 0 leftmost, covering their whole area.
    for (int bit = 0; bit < 4; ++bit) {
        uint32_t expected = (index >> bit) & 1 ? kWhite : kBlack;
        for (int dy : {0, 15})
            for (int dx : {0, 15}) EXPECT_EQ(pixelAt(buf, 8 + bit * 16 + dx, 8 + dy), expected) << bit;
    }
    // Grey strip around them: the margin, the row under the squares and past the last bit.
    EXPECT_EQ(pixelAt(buf, 0, 0), kGrey);
    EXPECT_EQ(pixelAt(buf, 7, 8), kGrey);
    EXPECT_EQ(pixelAt(buf, 100, 24 + 7), kGrey);
    // Bit 31 ends at x = 519, so 520 to 527 are the right margin and 528 is the first column past
    // the strip.
    EXPECT_EQ(pixelAt(buf, 8 + 32 * 16, 10), kGrey);
    EXPECT_EQ(pixelAt(buf, 8 + 32 * 16 + 7, 10), kGrey);
    EXPECT_NE(pixelAt(buf, 8 + 32 * 16 + 8, 10), kGrey);  // strip ends
    EXPECT_NE(pixelAt(buf, 100, 32), kGrey);
}

TEST(TestPattern, PictureMovesAndStaysOpaque) {
    PixelBuffer a(640, 360), b(640, 360);
    drawTestPattern(a, 0, 0.5);
    drawTestPattern(b, 0, 1.5);
    // Below the strip the bar has moved; rows are the same top to bottom.
    int differing = 0;
    for (int x = 0; x < 640; ++x) {
        differing += pixelAt(a, x, 200) != pixelAt(b, x, 200);
        EXPECT_EQ(pixelAt(a, x, 100), pixelAt(a, x, 359));
        EXPECT_EQ(pixelAt(a, x, 100) >> 24, 0xFFu);
    }
    EXPECT_GT(differing, 0);
}

TEST(TestPattern, TinyFramesAreDrawnWithoutCode) {
    // 39 is one pixel too narrow for squares of size 1, while 640 by 8 is wide enough but too low
    // for its 16-pixel squares.
    for (auto [w, h] : {std::pair{2, 2}, {39, 40}, {640, 8}, {1, 1}}) {
        PixelBuffer buf(w, h);
        drawTestPattern(buf, 0xFFFFFFFF, 0.0);
        EXPECT_FALSE(decodeFrameCode(buf.data(), buf.bytesPerRow(), w, h)) << w << "x" << h;
    }
}

}  // namespace
}  // namespace orvo::synthetic
