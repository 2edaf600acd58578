// The V4L2 camera through its ioctl seam: the device list, format enumeration and the 30 fps
// choice on recorded replies of real cameras, streaming and decoding, unplugging, and the error
// mapping. The last test runs on a real camera where /dev/video* has one.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <thread>

#include "camera/camera_error.h"
#include "camera/camera_overlay.h"
#include "platform/linux/v4l2_camera.h"
#include "platform/linux/v4l2_camera_devices.h"
#include "platform/linux/v4l2_formats.h"
#include "v4l2_recorded_devices.h"

namespace orvo::v4l2 {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr auto kGuard = 30s;  // guards against hanging, not a timing check

template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool contains(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}
size_t positionOf(const std::vector<std::string>& calls, const std::string& call) {
    return size_t(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

TEST(V4l2CameraList, CaptureNodesWithTheirMostStableIdentifier) {
    FakeIo io;
    const FakeNode webcam = usbWebcam();
    io.addNode("video0", webcam);
    io.addNode("video1", metadataNodeOf(webcam));
    io.addLink("usb-046d_HD_Pro_Webcam_C920_8A3F1C2E-video-index0", "video0");
    io.addLink("usb-046d_HD_Pro_Webcam_C920_8A3F1C2E-video-index1", "video1");
    io.addNode("video2", laptopCamera());             // no by-id link: its bus
    io.addNode("video3", metadataNodeOf(laptopCamera()));
    FakeNode twinA = socCamera(), twinB = socCamera();  // two capture nodes on one bus: their paths
    twinA.card = "ISP main";
    twinB.card = "ISP self";
    twinB.bus = twinA.bus = "platform:isp";
    io.addNode("video10", twinA);
    io.addNode("video11", twinB);
    FakeNode output = socCamera();
    output.deviceCaps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    io.addNode("video20", output);
    FakeNode readOnly = socCamera();
    readOnly.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    io.addNode("video21", readOnly);
    FakeNode locked = usbWebcam();  // we may not open it: listed from sysfs when it is index 0
    locked.openErrno = EACCES;
    io.addNode("video4", locked);
    io.addSysfs("video4", "Locked Webcam", 0);
    io.addNode("video5", locked);
    io.addSysfs("video5", "Locked Webcam", 1);
    io.addNode("media0", socCamera());

    CameraDevices devices(io, io.dirs);
    const std::vector<CaptureDeviceInfo> list = devices.discoverCameras();
    struct Expected {
        const char* id;
        const char* name;
    };
    const Expected expected[] = {
        {"usb-046d_HD_Pro_Webcam_C920_8A3F1C2E-video-index0", "HD Pro Webcam C920"},
        {"usb-0000:00:14.0-8", "Integrated Camera: Integrated C"},
        {"/fake/dev/video4", "Locked Webcam"},
        {"/fake/dev/video10", "ISP main"},
        {"/fake/dev/video11", "ISP self"},
    };
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].uniqueID, expected[i].id) << i;
        EXPECT_EQ(list[i].localizedName, expected[i].name) << i;
    }
    EXPECT_EQ(devices.defaultVideoDevice()->uniqueID, expected[0].id);

    // The identifier finds the camera again after renumbering.
    FakeIo later;
    later.addNode("video6", usbWebcam());
    later.addLink("usb-046d_HD_Pro_Webcam_C920_8A3F1C2E-video-index0", "video6");
    CameraCapture capture(later, later.dirs);
    auto found = capture.deviceWithUniqueID(expected[0].id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->localizedName, "HD Pro Webcam C920");
    EXPECT_FALSE(CameraDevices(later, {"/nowhere", "/nowhere"}).defaultVideoDevice());
}

TEST(V4l2Formats, DeviceOrderWithTheirRates) {
    FakeIo io;
    io.addNode("video0", usbWebcam());
    io.addNode("video2", socCamera());
    const int webcam = io.open("/fake/dev/video0", false);
    const std::vector<CameraFormat> formats = enumerateFormats(io, webcam);
    // H264 cannot become BGRA here and is left out: 19 YUYV sizes, then 17 MJPG ones.
    ASSERT_EQ(formats.size(), 36u);
    EXPECT_EQ(formats[0].pixelFormat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(formats[0].width, 640);
    ASSERT_EQ(formats[0].frameRateRanges.size(), 7u);
    EXPECT_DOUBLE_EQ(formats[0].frameRateRanges[0].maxFrameRate, 30.0);
    EXPECT_DOUBLE_EQ(formats[0].frameRateRanges[5].minFrameRate, 7.5);
    EXPECT_EQ(formats[18].width, 2304);
    EXPECT_DOUBLE_EQ(formats[18].frameRateRanges[0].maxFrameRate, 2.0);
    EXPECT_EQ(formats[19].pixelFormat, V4L2_PIX_FMT_MJPEG);
    EXPECT_EQ(formats[35].width, 1920);

    const int soc = io.open("/fake/dev/video2", false);
    const std::vector<CameraFormat> socFormats = enumerateFormats(io, soc);
    ASSERT_EQ(socFormats.size(), 3u);
    struct Expected {
        uint32_t fourcc;
        int w, h;
        std::vector<std::pair<double, double>> ranges;
    };
    const Expected expected[] = {
        {V4L2_PIX_FMT_YUYV, 1920, 1080, {{1, 90}}},             // stepwise: the largest size
        {V4L2_PIX_FMT_NV12, 2592, 1944, {{1, 15}}},             // continuous
        {V4L2_PIX_FMT_GREY, 640, 480, {{100, 100}, {10, 25}}},  // split where its steps miss 1/30 s
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(socFormats[i].pixelFormat, expected[i].fourcc);
        EXPECT_EQ(socFormats[i].width, expected[i].w);
        EXPECT_EQ(socFormats[i].height, expected[i].h);
        ASSERT_EQ(socFormats[i].frameRateRanges.size(), expected[i].ranges.size());
        for (size_t r = 0; r < expected[i].ranges.size(); ++r) {
            EXPECT_NEAR(socFormats[i].frameRateRanges[r].minFrameRate, expected[i].ranges[r].first, 1e-9);
            EXPECT_NEAR(socFormats[i].frameRateRanges[r].maxFrameRate, expected[i].ranges[r].second, 1e-9);
        }
    }
}

TEST(V4l2Camera, OverlayPicksTheLastFormatAtThirtyFpsAndSetsOneThirtieth) {
    struct Case {
        const char* name;
        FakeNode node;
        const char* format;
    };
    const Case cases[] = {
        {"USB webcam", usbWebcam(), "S_FMT MJPG 1920x1080"},
        // MJPG comes first on this one, so the last 30 fps format is a small YUYV one.
        {"laptop camera", laptopCamera(), "S_FMT YUYV 640x360"},
        {"stepwise intervals", socCamera(), "S_FMT YUYV 1920x1080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIo io;
        io.addNode("video0", c.node);
        CameraCapture capture(io, io.dirs);
        {
            CameraOverlay overlay(capture, nullptr);
            overlay.startCapture(std::nullopt);
            const auto calls = io.calls();
            ASSERT_TRUE(contains(calls, c.format));
            ASSERT_TRUE(contains(calls, "S_PARM 1/30"));
            EXPECT_LT(positionOf(calls, c.format), positionOf(calls, "S_PARM 1/30"));
            EXPECT_LT(positionOf(calls, "S_PARM 1/30"), positionOf(calls, "REQBUFS 4"));
            EXPECT_LT(positionOf(calls, "REQBUFS 4"), positionOf(calls, "STREAMON"));
            EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("S_FMT", 0) == 0; }), 1);
        }
        // Dropping the overlay releases everything it took.
        const auto calls = io.calls();
        EXPECT_TRUE(contains(calls, "STREAMOFF"));
        EXPECT_TRUE(contains(calls, "REQBUFS 0"));
        EXPECT_EQ(calls.back(), "close");
        EXPECT_EQ(io.mappings(), 0u);
        EXPECT_EQ(io.openFiles(), 0u);
    }
}

std::vector<uint8_t> yuyvHalfBlackHalfWhite(int w, int h) {
    std::vector<uint8_t> frame(size_t(w) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            uint8_t* p = &frame[(size_t(y) * w + x) * 2];
            const uint8_t luma = x < w / 2 ? 16 : 235;
            p[0] = luma, p[1] = 128, p[2] = luma, p[3] = 128;
        }
    return frame;
}

std::vector<uint8_t> jpegOf(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> bgra(size_t(w) * h * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = b, bgra[i + 1] = g, bgra[i + 2] = r, bgra[i + 3] = 255;
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, bgra.data(), w, 0, h, TJPF_BGRA, &out, &size, TJSAMP_422, 90, 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

FakeNode onlyFormat(uint32_t fourcc, uint32_t w, uint32_t h) {
    FakeNode n;
    n.card = "Test Camera";
    n.bus = "usb-test";
    n.formats = {{fourcc, {size(w, h, rates({30}))}}};
    return n;
}

TEST(V4l2Camera, DecodesYuyvAndMjpegFramesAndSkipsBrokenOnes) {
    {
        FakeIo io;
        io.addNode("video0", onlyFormat(V4L2_PIX_FMT_YUYV, 640, 480));
        CameraCapture capture(io, io.dirs);
        CameraOverlay overlay(capture, nullptr);
        overlay.startCapture(std::nullopt);
        io.pushFrame(std::vector<uint8_t>(1000, 0));  // short: skipped
        io.pushFrame(yuyvHalfBlackHalfWhite(640, 480));
        ASSERT_TRUE(overlay.waitForFirstFrame());
        EXPECT_EQ(overlay.frameCount(), 1);
        const PixelBufferRef f = overlay.currentFrame().image;
        ASSERT_EQ(f->width(), 640);
        const uint8_t* left = f->row(240) + 4 * 10;
        const uint8_t* right = f->row(240) + 4 * 630;
        EXPECT_LE(left[0] + left[1] + left[2], 6);
        EXPECT_GE(right[0] + right[1] + right[2], 3 * 250);
    }
    {
        FakeIo io;
        io.addNode("video0", onlyFormat(V4L2_PIX_FMT_MJPEG, 320, 240));
        CameraCapture capture(io, io.dirs);
        CameraOverlay overlay(capture, nullptr);
        overlay.startCapture(std::nullopt);
        io.pushFrame({0xFF, 0xD8, 0x12, 0x34, 0x56});  // not a JPEG: skipped
        io.pushFrame(jpegOf(320, 240, 200, 60, 30));
        ASSERT_TRUE(overlay.waitForFirstFrame());
        ASSERT_TRUE(eventually([&] { return io.framesLeft() == 0; }));
        EXPECT_EQ(overlay.frameCount(), 1);
        const uint8_t* p = overlay.currentFrame().image->row(120) + 4 * 160;
        EXPECT_NEAR(p[2], 200, 4);
        EXPECT_NEAR(p[1], 60, 4);
        EXPECT_NEAR(p[0], 30, 4);
    }
}

TEST(V4l2Camera, UnpluggedCameraStopsDelivering) {
    FakeIo io;
    io.addNode("video0", onlyFormat(V4L2_PIX_FMT_YUYV, 320, 240));
    CameraCapture capture(io, io.dirs);
    CameraOverlay overlay(capture, nullptr);
    overlay.startCapture(std::nullopt);
    io.pushFrame(yuyvHalfBlackHalfWhite(320, 240));
    ASSERT_TRUE(overlay.waitForFirstFrame());
    io.unplug();
    ASSERT_TRUE(eventually([&] { return !overlay.currentFrame().image; }));
    overlay.stopCapture();
    EXPECT_EQ(io.mappings(), 0u);
    EXPECT_EQ(io.openFiles(), 0u);
}

TEST(V4l2Camera, FailuresMapToCameraErrors) {
    struct Case {
        const char* name;
        std::function<void(FakeNode&)> change;
        long code;         // 0: a platform error
        const char* text;  // the message, or a part of it
        const char* line;  // a warning line expected, if any
    };
    const Case cases[] = {
        {"node refuses us", [](FakeNode& n) { n.openErrno = EACCES; }, 2, "Camera permission denied", nullptr},
        {"not permitted", [](FakeNode& n) { n.openErrno = EPERM; }, 2, "Camera permission denied", nullptr},
        {"node vanished", [](FakeNode& n) { n.rwOpenErrno = ENODEV; }, 1, "No camera found", nullptr},
        {"busy at open", [](FakeNode& n) { n.rwOpenErrno = EBUSY; }, 0, "Device or resource busy", nullptr},
        {"no buffers", [](FakeNode& n) { n.reqbufsErrno = EBUSY; }, 3, "Cannot add camera input", nullptr},
        // Format refused, and the one it keeps (H264) cannot be shown.
        {"format refused",
         [](FakeNode& n) {
             n.sFmtErrno = EBUSY;
             n.formats.insert(n.formats.begin(), FakeFormat{V4L2_PIX_FMT_H264, {size(1280, 720, rates({30}))}});
         },
         4, "Cannot add video output", "Warning: Could not configure camera frame rate: VIDIOC_S_FMT: Device or resource busy"},
        {"no bandwidth", [](FakeNode& n) { n.streamonErrno = ENOSPC; }, 0,
         "The camera could not start streaming: No space left on device", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIo io;
        FakeNode node = onlyFormat(V4L2_PIX_FMT_YUYV, 640, 480);
        c.change(node);
        io.addNode("video0", node);
        io.addSysfs("video0", "Test Camera", 0);
        CameraCapture capture(io, io.dirs);
        std::vector<std::string> lines;
        {
            CameraOverlay overlay(capture, [&](const std::string& l) { lines.push_back(l); });
            try {
                overlay.startCapture(std::nullopt);
                ADD_FAILURE() << "started";
            } catch (const CameraError& e) {
                EXPECT_EQ(e.code(), c.code);
                EXPECT_STREQ(e.what(), c.text);
            } catch (const PlatformError& e) {
                EXPECT_EQ(c.code, 0);
                EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            }
        }
        if (c.line) {
            EXPECT_TRUE(std::find(lines.begin(), lines.end(), c.line) != lines.end());
        }
        EXPECT_EQ(io.openFiles(), 0u);
        EXPECT_EQ(io.mappings(), 0u);
    }
}

TEST(V4l2Camera, RealCameraDeliversFrames) {
    CameraDevices devices;
    if (!devices.defaultVideoDevice()) GTEST_SKIP() << "no camera on this machine";
    CameraCapture capture;
    CameraOverlay overlay(capture, nullptr, 5s);
    overlay.startCapture(std::nullopt);
    ASSERT_TRUE(overlay.waitForFirstFrame());
    const PixelBufferRef frame = overlay.currentFrame().image;
    EXPECT_GT(frame->width(), 0);
    EXPECT_GT(frame->height(), 0);
}

}  // namespace
}  // namespace orvo::v4l2
