#pragma once
// Enumeration replies of real cameras, as tables for the fake kernel (v4l2_fake_io.h).
//
// - A 1080p USB webcam (uvcvideo, 046d:082d class): formats in the order YUYV, H264, MJPG; YUYV
//   reaches 30 fps only up to 800x448 and is down to 2 fps at 2304x1536; H264 and MJPG run every
//   size up to 1920x1080 at 30 fps. Capture node and metadata node on one bus, by-id links for
//   both.
// - A laptop's built-in UVC camera: MJPG first (30 fps everywhere), then YUYV (30 fps up to
//   640x360, slower above).
// - A SoC camera with stepwise sizes and stepwise or continuous intervals (no by-id links, a
//   platform bus).
// They were transcribed from the enumeration such devices give (v4l2-ctl --list-formats-ext), not
// captured on the build machines, which have no camera.
#include <initializer_list>

#include "v4l2_fake_io.h"

namespace orvo::v4l2::testing {

// Discrete intervals for the frame rates listed, fastest first (7.5 fps is 2/15 s).
inline std::vector<FakeInterval> rates(std::initializer_list<double> fps) {
    std::vector<FakeInterval> out;
    for (double r : fps) out.push_back(r == 7.5 ? interval(2, 15) : interval(1, uint32_t(r)));
    return out;
}

inline FakeSize size(uint32_t w, uint32_t h, std::vector<FakeInterval> intervals) {
    return FakeSize{w, h, false, std::move(intervals)};
}

inline FakeNode usbWebcam() {
    const auto all = rates({30, 24, 20, 15, 10, 7.5, 5});
    FakeNode n;
    n.card = "HD Pro Webcam C920";
    n.bus = "usb-0000:00:14.0-2";
    n.formats = {
        {V4L2_PIX_FMT_YUYV,
         {size(640, 480, all), size(160, 90, all), size(160, 120, all), size(176, 144, all), size(320, 180, all),
          size(320, 240, all), size(352, 288, all), size(432, 240, all), size(640, 360, all), size(800, 448, all),
          size(800, 600, rates({24, 20, 15, 10, 7.5, 5})), size(864, 480, rates({24, 20, 15, 10, 7.5, 5})),
          size(960, 720, rates({15, 10, 7.5, 5})), size(1024, 576, rates({15, 10, 7.5, 5})),
          size(1280, 720, rates({10, 7.5, 5})), size(1600, 896, rates({7.5, 5})), size(1920, 1080, rates({5})),
          size(2304, 1296, rates({2})), size(2304, 1536, rates({2}))}},
        {V4L2_PIX_FMT_H264,
         {size(640, 480, all), size(1280, 720, all), size(1920, 1080, all)}},
        {V4L2_PIX_FMT_MJPEG,
         {size(640, 480, all), size(160, 90, all), size(160, 120, all), size(176, 144, all), size(320, 180, all),
          size(320, 240, all), size(352, 288, all), size(432, 240, all), size(640, 360, all), size(800, 448, all),
          size(800, 600, all), size(864, 480, all), size(960, 720, all), size(1024, 576, all), size(1280, 720, all),
          size(1600, 896, all), size(1920, 1080, all)}},
    };
    return n;
}

inline FakeNode metadataNodeOf(const FakeNode& capture) {
    FakeNode n;
    n.card = capture.card;
    n.bus = capture.bus;
    n.deviceCaps = kMetadataNodeCaps;
    return n;
}

inline FakeNode laptopCamera() {
    FakeNode n;
    n.card = "Integrated Camera: Integrated C";
    n.bus = "usb-0000:00:14.0-8";
    n.formats = {
        {V4L2_PIX_FMT_MJPEG,
         {size(1280, 720, rates({30})), size(320, 180, rates({30})), size(320, 240, rates({30})),
          size(424, 240, rates({30})), size(640, 360, rates({30})), size(640, 480, rates({30})),
          size(848, 480, rates({30})), size(960, 540, rates({30}))}},
        {V4L2_PIX_FMT_YUYV,
         {size(640, 480, rates({30})), size(320, 180, rates({30})), size(320, 240, rates({30})),
          size(424, 240, rates({30})), size(640, 360, rates({30})), size(848, 480, rates({20})),
          size(960, 540, rates({15})), size(1280, 720, rates({10}))}},
    };
    return n;
}

inline FakeNode socCamera() {
    FakeNode n;
    n.driver = "soc-camera";
    n.card = "SoC Camera";
    n.bus = "platform:camera0";
    n.formats = {
        // 1/90 s up to 1 s in steps of 1/90 s: 1/30 s is the third step.
        {V4L2_PIX_FMT_YUYV, {FakeSize{1920, 1080, true, {stepwiseIntervals({1, 90}, {1, 1}, {1, 90})}}}},
        {V4L2_PIX_FMT_NV12, {FakeSize{2592, 1944, true, {continuousIntervals({1, 15}, {1, 1})}}}},
        // 1/100 s up to 1/10 s in steps of 3/100 s: rates 100, 25, 14.3, 11.1, 10; 30 is missed.
        {V4L2_PIX_FMT_GREY, {FakeSize{640, 480, false, {stepwiseIntervals({1, 100}, {1, 10}, {3, 100})}}}},
    };
    return n;
}

}  // namespace orvo::v4l2::testing
