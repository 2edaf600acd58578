// CameraOverlay on the synthetic cameras: opening, errors, the 30 fps choice, the first-frame
// wait, the frame copies and the diagnostic lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "camera/camera_compositor.h"
#include "camera/camera_error.h"
#include "camera/camera_overlay.h"
#include "camera_test_support.h"
#include "platform/synthetic/camera_pattern.h"
#include "platform/synthetic/synthetic_platform.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using testing::pixel;

// Guards against hanging, not a timing check.
constexpr auto kGuard = 30s;

std::shared_ptr<Platform> sceneWith(const std::string& cameras, const std::string& extra = "") {
    std::string text = R"({"displays": [{"id": 1, "width": 1920, "height": 1080}], "cameras": [)" + cameras + "]";
    if (!extra.empty()) text += ", " + extra;
    return synthetic::makeSyntheticPlatform(synthetic::parseScene(text + "}"));
}

const char* const kDefaultCamera = R"({"uid": "cam-1", "name": "Front Camera", "default": true})";

class Lines {
public:
    CameraOverlay::LineWriter writer() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    int count(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    bool has(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(CameraOverlay, StartsTheDefaultCameraAndKeepsCopiesOfItsFrames) {
    auto platform = sceneWith(std::string(kDefaultCamera) + R"(, {"uid": "cam-2", "name": "Side Camera"})");
    Lines lines;
    CameraOverlay overlay(platform->cameraCapture(), lines.writer(), 600s);
    overlay.startCapture(std::nullopt);
    EXPECT_EQ(overlay.currentDeviceId(), "cam-1");
    EXPECT_EQ(overlay.currentDeviceName(), "Front Camera");
    EXPECT_TRUE(lines.has("Camera capture session started running"));

    ASSERT_TRUE(overlay.waitForFirstFrame());
    EXPECT_TRUE(overlay.waitForFirstFrame()) << "a frame is there: no wait";
    const PixelBufferRef frame = overlay.currentFrame().image;
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 1280);
    EXPECT_EQ(frame->height(), 720);
    const auto bg = pixel(*frame, 0, 0);
    EXPECT_EQ(bg.g, synthetic::kCameraBackground.g);
    EXPECT_EQ(lines.count("Camera frame received - width: 1280, height: 720"), 1);

    // The line about the first frame comes once per process, not once per overlay.
    CameraOverlay second(platform->cameraCapture(), lines.writer(), 600s);
    second.startCapture("cam-2");
    EXPECT_EQ(second.currentDeviceId(), "cam-2");
    ASSERT_TRUE(second.waitForFirstFrame());
    EXPECT_EQ(lines.count("Camera frame received"), 1);

    overlay.stopCapture();
    EXPECT_FALSE(overlay.currentFrame().image);
    EXPECT_FALSE(overlay.currentDeviceId());
    EXPECT_FALSE(overlay.currentDeviceName());
}

TEST(CameraOverlay, UnknownIdentifierOpensTheDefaultCamera) {
    auto platform = sceneWith(std::string(kDefaultCamera) + R"(, {"uid": "cam-2", "name": "Side Camera"})");
    CameraOverlay overlay(platform->cameraCapture(), nullptr);
    overlay.startCapture("no-such-camera");
    EXPECT_EQ(overlay.currentDeviceId(), "cam-1");
    EXPECT_EQ(overlay.currentDeviceName(), "Front Camera");
}

TEST(CameraOverlay, StartFailuresCarryTheCameraErrors) {
    struct Case {
        const char* name;
        std::string cameras;
        std::string extra;
        long code;  // 0: a platform error with `text`
        const char* text;
    };
    const std::string refusing = R"({"uid": "c", "name": "C", "default": true, )";
    const Case cases[] = {
        {"access denied", kDefaultCamera, R"("cameraAuthorization": "denied")", 2, "Camera permission denied"},
        {"access restricted", kDefaultCamera, R"("cameraAuthorization": "restricted")", 2, "Camera permission denied"},
        {"access refused when asked", kDefaultCamera,
         R"("cameraAuthorization": "notDetermined", "cameraRequestGranted": false)", 2, "Camera permission denied"},
        {"no camera", "", "", 1, "No camera found"},
        {"device refuses us", refusing + R"("openError": "permissionDenied"})", "", 2, "Camera permission denied"},
        {"device gone", refusing + R"("openError": "noDevice"})", "", 1, "No camera found"},
        {"other open failure", refusing + R"("openError": "Device or resource busy"})", "", 0, "Device or resource busy"},
        {"input refused", refusing + R"("refusesInput": true})", "", 3, "Cannot add camera input"},
        {"output refused", refusing + R"("refusesOutput": true})", "", 4, "Cannot add video output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto platform = sceneWith(c.cameras, c.extra);
        CameraOverlay overlay(platform->cameraCapture(), nullptr);
        try {
            overlay.startCapture(std::nullopt);
            ADD_FAILURE() << "started";
        } catch (const CameraError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_STREQ(e.what(), c.text);
        } catch (const PlatformError& e) {
            EXPECT_EQ(c.code, 0);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // Asked and granted: it opens.
    auto platform = sceneWith(kDefaultCamera, R"("cameraAuthorization": "notDetermined")");
    CameraOverlay overlay(platform->cameraCapture(), nullptr);
    EXPECT_NO_THROW(overlay.startCapture(std::nullopt));
}

TEST(CameraOverlay, RunsTheLastFormatThatDoesThirtyFps) {
    auto platform = sceneWith(R"({"uid": "c", "name": "C", "default": true, "formats": [
        {"width": 640, "height": 480, "frameRates": [[5, 30]]},
        {"width": 1280, "height": 720, "frameRates": [[30, 30]]},
        {"width": 1920, "height": 1080, "frameRates": [[5, 15]]}]})");
    CameraOverlay overlay(platform->cameraCapture(), nullptr);
    overlay.startCapture(std::nullopt);
    ASSERT_TRUE(overlay.waitForFirstFrame());
    EXPECT_EQ(overlay.currentFrame().image->width(), 1280);
}

TEST(CameraOverlay, ConfigurationFailureWarnsAndKeepsTheCurrentFormat) {
    auto platform = sceneWith(R"({"uid": "c", "name": "C", "default": true, "frameRate": 240,
        "configurationError": "The device is in use by another application", "formats": [
        {"width": 320, "height": 240, "frameRates": [[1, 240]]},
        {"width": 1280, "height": 720, "frameRates": [[30, 30]]}]})");
    Lines lines;
    CameraOverlay overlay(platform->cameraCapture(), lines.writer());
    overlay.startCapture(std::nullopt);
    EXPECT_TRUE(lines.has("Warning: Could not configure camera frame rate: The device is in use by another application"));
    ASSERT_TRUE(overlay.waitForFirstFrame());
    EXPECT_EQ(overlay.currentFrame().image->width(), 320);
    // Unconfigured, it runs at its own 240 fps: the count lines come every 150 frames.
    ASSERT_TRUE(eventually([&] { return overlay.frameCount() >= 301; }));
    overlay.stopCapture();
    EXPECT_TRUE(lines.has("Camera frame count: 150"));
    EXPECT_TRUE(lines.has("Camera frame count: 300"));
    EXPECT_EQ(lines.count("Camera frame count: "), int(overlay.frameCount() / 150));
}

TEST(CameraOverlay, SilentCameraWaitsEndFalseEachOnItsOwn) {
    auto platform = sceneWith(R"({"uid": "c", "name": "C", "default": true, "delivers": false})");
    CameraOverlay overlay(platform->cameraCapture(), nullptr, 200ms);
    overlay.startCapture(std::nullopt);
    EXPECT_FALSE(overlay.waitForFirstFrame());
    EXPECT_FALSE(overlay.waitForFirstFrame());
    // Two at once: the later one displaces the earlier from the field, which still ends.
    auto a = std::async(std::launch::async, [&] { return overlay.waitForFirstFrame(); });
    auto b = std::async(std::launch::async, [&] { return overlay.waitForFirstFrame(); });
    ASSERT_EQ(a.wait_for(kGuard), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kGuard), std::future_status::ready);
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    EXPECT_EQ(overlay.frameCount(), 0);
}

TEST(CameraOverlay, StopEndsAPendingWaitAtOnce) {
    auto platform = sceneWith(R"({"uid": "c", "name": "C", "default": true, "delivers": false})");
    CameraOverlay overlay(platform->cameraCapture(), nullptr, 3600s);
    overlay.startCapture(std::nullopt);
    auto wait = std::async(std::launch::async, [&] { return overlay.waitForFirstFrame(); });
    // Stop until the wait has ended: a stop that came before the wait began cannot end it.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (wait.wait_for(10ms) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the wait outlived every stop";
        overlay.stopCapture();
    }
    EXPECT_FALSE(wait.get());
}

TEST(CameraOverlay, CameraThatChangesSizeIsScaledIntoBuffersOfTheFirstSize) {
    auto platform = sceneWith(R"({"uid": "c", "name": "C", "default": true, "frameRate": 60,
        "resizeAfterFrames": 3, "resizeTo": [640, 240]})");
    CameraOverlay overlay(platform->cameraCapture(), nullptr);
    overlay.startCapture(std::nullopt);
    ASSERT_TRUE(eventually([&] { return overlay.frameCount() >= 6; }));
    const PixelBufferRef frame = overlay.currentFrame().image;
    ASSERT_EQ(frame->width(), 1280);
    ASSERT_EQ(frame->height(), 720);
    // The 60-pixel marker of a 640 x 240 picture, stretched twice as wide: 120 columns.
    const int y = 360;
    int marker = 0;
    for (int x = 0; x < 1280; ++x) marker += pixel(*frame, x, y).r == synthetic::kCameraMarker.r;
    EXPECT_EQ(marker, 120);
}

TEST(CameraOverlay, VanishedCameraLeavesNoFrameAndTheScreenPassesThrough) {
    auto platform = sceneWith(R"({"uid": "c", "name": "C", "default": true, "frameRate": 60, "vanishAfterFrames": 4})");
    CameraOverlay overlay(platform->cameraCapture(), nullptr);
    overlay.startCapture(std::nullopt);
    ASSERT_TRUE(overlay.waitForFirstFrame());
    ASSERT_TRUE(eventually([&] { return !overlay.currentFrame().image; }));
    EXPECT_EQ(overlay.frameCount(), 4);
    CameraCompositor compositor;
    auto screen = testing::solidFrame(1920, 1080, {1, 2, 3, 255});
    EXPECT_EQ(compositor.compositeFrames(screen, &overlay, "small", "bottomRight"), screen);
}

TEST(CameraOverlay, FramesArriveScaledToWhatTheCompositorAsked) {
    auto platform = sceneWith(kDefaultCamera);
    CameraOverlay overlay(platform->cameraCapture(), nullptr);
    overlay.startCapture(std::nullopt);
    ASSERT_TRUE(overlay.waitForFirstFrame());
    EXPECT_FALSE(overlay.currentFrame().scaled);
    CameraCompositor compositor;
    auto screen = testing::solidFrame(1920, 1080, {1, 2, 3, 255});
    ASSERT_NE(compositor.compositeFrames(screen, &overlay, "small", "bottomRight"), screen);
    ASSERT_TRUE(eventually([&] {
        auto scaled = overlay.currentFrame().scaled;
        return scaled && scaled->width() == 288 && scaled->height() == 162;
    }));
    const auto bg = synthetic::kCameraBackground;
    EXPECT_TRUE(testing::near(pixel(*overlay.currentFrame().scaled, 0, 0), {bg.b, bg.g, bg.r, 255}));
}

}  // namespace
}  // namespace orvo
