#include "platform/linux/v4l2_formats.h"

#include <linux/videodev2.h>

#include <cmath>

#include "platform/linux/v4l2_frame_decoder.h"

namespace orvo::v4l2 {
namespace {

double rateOf(const v4l2_fract& interval) {
    return interval.numerator ? double(interval.denominator) / double(interval.numerator) : 0.0;
}

double secondsOf(const v4l2_fract& f) { return f.denominator ? double(f.numerator) / double(f.denominator) : 0.0; }

// Whether min + k * step = 1/30 s for a whole k >= 0, in exact integers.
bool stepsReachThirtiethOfSecond(const v4l2_fract& min, const v4l2_fract& step) {
    if (!min.denominator || !step.numerator || !step.denominator) return false;
    // (1/30 - a/b) / (c/d) = (b - 30a) d / (30 b c)
    const __int128 a = min.numerator, b = min.denominator, c = step.numerator, d = step.denominator;
    const __int128 num = (b - 30 * a) * d;
    const __int128 den = 30 * b * c;
    return num >= 0 && num % den == 0;
}

void addRangeOf(const v4l2_frmivalenum& iv, std::vector<FrameRateRange>& out) {
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        const double rate = rateOf(iv.discrete);
        if (rate > 0) out.push_back({rate, rate});
        return;
    }
    const v4l2_fract& fastest = iv.stepwise.min;
    const v4l2_fract& slowest = iv.stepwise.max;
    const double minRate = rateOf(slowest);
    const double maxRate = rateOf(fastest);
    if (!(minRate > 0) || !(maxRate >= minRate)) return;
    const double thirtieth = 1.0 / 30.0;
    const bool spans = secondsOf(fastest) <= thirtieth && thirtieth <= secondsOf(slowest);
    if (iv.type == V4L2_FRMIVAL_TYPE_CONTINUOUS || !spans || stepsReachThirtiethOfSecond(fastest, iv.stepwise.step)) {
        out.push_back({minRate, maxRate});
        return;
    }
    // The grid points either side of 1/30 s.
    const double step = secondsOf(iv.stepwise.step);
    const double below = secondsOf(fastest) + std::floor((thirtieth - secondsOf(fastest)) / step) * step;
    const double above = below + step;
    out.push_back({1.0 / below, maxRate});
    if (above <= secondsOf(slowest)) out.push_back({minRate, 1.0 / above});
}

std::vector<FrameRateRange> rangesFor(Io& io, int fd, uint32_t fourcc, uint32_t width, uint32_t height) {
    std::vector<FrameRateRange> ranges;
    for (uint32_t index = 0;; ++index) {
        v4l2_frmivalenum iv{};
        iv.index = index;
        iv.pixel_format = fourcc;
        iv.width = width;
        iv.height = height;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) break;
        addRangeOf(iv, ranges);
        if (iv.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;  // one range describes them all
    }
    return ranges;
}

}  // namespace

std::vector<CameraFormat> enumerateFormats(Io& io, int fd) {
    std::vector<CameraFormat> out;
    for (uint32_t f = 0;; ++f) {
        v4l2_fmtdesc desc{};
        desc.index = f;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io.ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        if (!FrameDecoder::canDecode(desc.pixelformat)) continue;
        for (uint32_t s = 0;; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s;
            size.pixel_format = desc.pixelformat;
            if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
            uint32_t w, h;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                w = size.discrete.width;
                h = size.discrete.height;
            } else {
                w = size.stepwise.max_width;
                h = size.stepwise.max_height;
            }
            if (w && h && w <= 16384 && h <= 16384)
                out.push_back(CameraFormat{desc.pixelformat, int(w), int(h), rangesFor(io, fd, desc.pixelformat, w, h)});
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        }
    }
    return out;
}

}  // namespace orvo::v4l2
