#include <gtest/gtest.h>
#include <spng.h>

extern "C" {
#include <libavutil/base64.h>
}

#include <atomic>
#include <cmath>

#include "catalog/thumbnails.h"
#include "platform/platform_error.h"
#include "platform/synthetic/synthetic_platform.h"
#include "recorder/recorder_state.h"

using namespace orvo;

namespace {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    uint32_t rgb(int x, int y) const {
        const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    uint8_t alpha(int x, int y) const { return rgba[(size_t(y) * width + x) * 4 + 3]; }
};

// Base64 text -> PNG file -> RGBA pixels, checking the pieces a parent relies on on the way.
Image decodeThumbnail(const std::string& text) {
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    std::vector<uint8_t> png(text.size());
    int n = av_base64_decode(png.data(), text.c_str(), int(png.size()));
    EXPECT_GT(n, 8);
    png.resize(size_t(std::max(n, 0)));
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_TRUE(png.size() >= 8 && std::equal(kSignature, kSignature + 8, png.begin()));
    Image img;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    size_t size = 0;
    if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
        EXPECT_EQ(ihdr.bit_depth, 8);
        EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        img.width = int(ihdr.width);
        img.height = int(ihdr.height);
        img.rgba.resize(size);
        EXPECT_EQ(spng_decode_image(ctx, img.rgba.data(), size, SPNG_FMT_RGBA8, 0), 0);
    } else {
        ADD_FAILURE() << "not a PNG";
    }
    spng_ctx_free(ctx);
    return img;
}

// Display 1 (1920x1080 points, one pixel each) holds a red window filling its top-left quadrant
// and a 1000x333 green one lower right; display 2 has two pixels a point and a blue window.
const char* kScene = R"({
  "displays": [
    {"id": 1, "width": 1920, "height": 1080, "frame": [0, 0, 1920, 1080]},
    {"id": 2, "width": 2560, "height": 1440, "frame": [1920, 0, 1280, 720]}
  ],
  "windows": [
    {"id": 7, "title": "Red", "frame": [0, 0, 960, 540], "color": "#FF0000"},
    {"id": 9, "title": "Green", "frame": [900, 700, 1000, 333], "color": "#00FF00"},
    {"id": 10, "title": "Blue", "frame": [2000, 100, 500, 250], "color": "#0000FF"},
    {"id": 11, "title": "Minimised", "frame": [0, 0, 500, 500], "onScreen": false}
  ]
})";

constexpr uint32_t kWhite = 0xFFFFFF;

// libyuv's box filter may leave a flat area up to 2 levels low (bgra_scaler.h).
::testing::AssertionResult near(uint32_t actual, uint32_t expected) {
    for (int shift : {0, 8, 16})
        if (std::abs(int(actual >> shift & 0xFF) - int(expected >> shift & 0xFF)) > 3)
            return ::testing::AssertionFailure() << std::hex << actual << " is not " << expected;
    return ::testing::AssertionSuccess();
}

// The synthetic platform, counting the screenshots asked of it.
class CountingPlatform : public Platform, ScreenshotService {
public:
    explicit CountingPlatform(const std::string& scene)
        : inner_(synthetic::makeSyntheticPlatform(synthetic::parseScene(scene))) {}
    std::string name() const override { return inner_->name(); }
    CaptureService& capture() override { return inner_->capture(); }
    AudioDeviceServices& audio() override { return inner_->audio(); }
    CameraDeviceServices& cameras() override { return inner_->cameras(); }
    ScreenshotService& screenshots() override { return *this; }
    CameraCaptureServices& cameraCapture() override { return inner_->cameraCapture(); }
    PixelBufferRef captureDisplay(const CaptureDisplay& d) override {
        ++grabs;
        return inner_->screenshots().captureDisplay(d);
    }
    PixelBufferRef captureWindow(const CaptureWindow& w) override {
        ++grabs;
        return inner_->screenshots().captureWindow(w);
    }
    std::atomic<int> grabs{0};

private:
    std::shared_ptr<Platform> inner_;
};

}  // namespace

TEST(ThumbnailSize, HeightFormulasAndTheSizeBound) {
    using S = std::optional<ThumbnailSize>;
    // Displays: from the bounds in points.
    EXPECT_EQ(displayThumbnailSize({0, 0, 1920, 1080}, 900), S({900, 506}));  // 506.25 truncated
    EXPECT_EQ(displayThumbnailSize({1920, 0, 1280, 720}, 900), S({900, 506}));
    EXPECT_EQ(displayThumbnailSize({0, 0, 1920, 1080}, 7680), S({7680, 4320}));  // an 8K frame still fits
    EXPECT_EQ(displayThumbnailSize({0, 0, 1920, 1080}, 8192), std::nullopt);     // 8192x4608 is past 2^25 pixels
    EXPECT_EQ(displayThumbnailSize({0, 0, 100, 20000}, 100), std::nullopt);      // a side past 16384
    EXPECT_EQ(displayThumbnailSize({0, 0, 0, 1080}, 900), std::nullopt);         // no width: not finite
    // Windows: from the screenshot's pixels, width / image width first.
    EXPECT_EQ(windowThumbnailSize(1000, 333, 300), S({300, 99}));  // 99.9 truncated
    EXPECT_EQ(windowThumbnailSize(333, 1000, 10), S({10, 30}));
    EXPECT_EQ(windowThumbnailSize(1000, 1, 300), std::nullopt);  // rounds to no rows at all
    for (int64_t w : {int64_t(0), int64_t(-5), int64_t(1000000000), kMaxThumbnailSide + 1}) {
        EXPECT_EQ(displayThumbnailSize({0, 0, 1920, 1080}, w), std::nullopt) << w;
        EXPECT_EQ(windowThumbnailSize(1000, 333, w), std::nullopt) << w;
    }
}

TEST(Thumbnails, DisplayShowsItsWindowsWhereTheyAre) {
    CountingPlatform p(kScene);
    Image img = decodeThumbnail(generateDisplayThumbnail(p, 1, 900));
    ASSERT_EQ(img.width, 900);
    ASSERT_EQ(img.height, 506);
    // Thumbnail pixel = point x 900/1920. The red window covers the top-left quadrant, its own
    // top-left quarter white; the green one sits in the lower right; the rest is desktop.
    EXPECT_TRUE(near(img.rgb(100, 60), kWhite));
    EXPECT_TRUE(near(img.rgb(350, 200), 0xFF0000u));
    EXPECT_TRUE(near(img.rgb(200, 240), 0xFF0000u));
    EXPECT_TRUE(near(img.rgb(800, 60), 0x303030u));
    EXPECT_TRUE(near(img.rgb(100, 450), 0x303030u));
    EXPECT_TRUE(near(img.rgb(800, 450), 0x00FF00u));
    EXPECT_EQ(img.alpha(450, 250), 255);

    Image second = decodeThumbnail(generateDisplayThumbnail(p, 2, 640));
    EXPECT_EQ(second.width, 640);
    EXPECT_EQ(second.height, 360);
    EXPECT_TRUE(near(second.rgb(200, 100), 0x0000FFu));  // point (2320, 200) lies in the blue window
}

TEST(Thumbnails, WindowShowsItsOwnPixelsAtItsDisplaysDensity) {
    CountingPlatform p(kScene);
    Image green = decodeThumbnail(generateWindowThumbnail(p, 9, 300));
    ASSERT_EQ(green.width, 300);
    ASSERT_EQ(green.height, 99);
    EXPECT_TRUE(near(green.rgb(20, 10), kWhite));
    EXPECT_TRUE(near(green.rgb(250, 80), 0x00FF00u));
    // 500x250 points at two pixels a point: a 1000x500 screenshot.
    Image blue = decodeThumbnail(generateWindowThumbnail(p, 10, 100));
    EXPECT_EQ(blue.width, 100);
    EXPECT_EQ(blue.height, 50);
    EXPECT_TRUE(near(blue.rgb(90, 40), 0x0000FFu));
}

TEST(Thumbnails, ErrorsAndWhatIsRefusedBeforeAnyGrab) {
    auto message = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    CountingPlatform p(kScene);
    EXPECT_EQ(message([&] { generateDisplayThumbnail(p, 3, 900); }), "No display found");
    EXPECT_EQ(message([&] { generateWindowThumbnail(p, 11, 900); }), "No window found");  // not on screen
    EXPECT_EQ(message([&] { generateWindowThumbnail(p, 12, 900); }), "No window found");
    for (int64_t w : {int64_t(0), int64_t(-5), int64_t(1000000000)}) {
        EXPECT_EQ(message([&] { generateDisplayThumbnail(p, 1, w); }), "Failed to generate thumbnail") << w;
        EXPECT_EQ(message([&] { generateWindowThumbnail(p, 9, w); }), "Failed to generate thumbnail") << w;
    }
    EXPECT_EQ(p.grabs.load(), 0);
    // A window whose height rounds to nothing is refused once its size is known.
    EXPECT_EQ(message([&] { generateWindowThumbnail(p, 9, 2); }), "Failed to generate thumbnail");

    CountingPlatform failing(R"({"displays": [{"id": 1, "width": 800, "height": 600}],
                                 "windows": [{"id": 5, "title": "W", "frame": [0, 0, 200, 200]}],
                                 "screenshotFails": true})");
    EXPECT_EQ(message([&] { generateDisplayThumbnail(failing, 1, 900); }), "Failed to generate thumbnail");
    EXPECT_EQ(message([&] { generateWindowThumbnail(failing, 5, 900); }), "Failed to generate thumbnail");

    CountingPlatform denied(R"({"displays": [{"id": 1, "width": 800, "height": 600}],
                                "contentError": "The user declined TCCs for application, window, display capture"})");
    EXPECT_EQ(message([&] { generateDisplayThumbnail(denied, 1, 900); }),
              "The user declined TCCs for application, window, display capture");
}
