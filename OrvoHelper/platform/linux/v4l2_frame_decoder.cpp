#include "platform/linux/v4l2_frame_decoder.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <new>

namespace orvo::v4l2 {
namespace {

bool isJpeg(uint32_t f) { return f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_JPEG; }

// Bytes of one frame of an uncompressed layout with the given line length; 0 for JPEG.
size_t rawFrameBytes(uint32_t fourcc, uint32_t bytesPerLine, int height) {
    switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
        return size_t(bytesPerLine) * size_t(height) + size_t(bytesPerLine) * size_t((height + 1) / 2);
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
        return size_t(bytesPerLine) * size_t(height) + 2 * size_t(bytesPerLine / 2) * size_t((height + 1) / 2);
    default:
        return isJpeg(fourcc) ? 0 : size_t(bytesPerLine) * size_t(height);
    }
}

// Smallest line length of each raw layout, in bytes per pixel of its first plane.
uint32_t minimumBytesPerLine(uint32_t fourcc, int width) {
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: return uint32_t(width) * 2;
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24: return uint32_t(width) * 3;
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_XBGR32: return uint32_t(width) * 4;
    default: return uint32_t(width);
    }
}

}  // namespace

FrameDecoder::FrameDecoder() = default;

FrameDecoder::~FrameDecoder() {
    if (jpeg_) tjDestroy(static_cast<tjhandle>(jpeg_));
}

bool FrameDecoder::canDecode(uint32_t fourcc) {
    switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG:
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420:
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_XBGR32:
        return true;
    default:
        return false;
    }
}

bool FrameDecoder::configure(uint32_t fourcc, int width, int height, uint32_t bytesPerLine) {
    if (!canDecode(fourcc) || width <= 0 || height <= 0) return false;
    if (!isJpeg(fourcc) && bytesPerLine < minimumBytesPerLine(fourcc, width)) bytesPerLine = minimumBytesPerLine(fourcc, width);
    if (isJpeg(fourcc) && !jpeg_) {
        jpeg_ = tjInitDecompress();
        if (!jpeg_) return false;
    }
    fourcc_ = fourcc;
    width_ = width;
    height_ = height;
    bytesPerLine_ = bytesPerLine;
    return true;
}

bool FrameDecoder::decodeInto(const uint8_t* src, size_t bytesUsed, uint8_t* dst, int dstStride, int w, int h) {
    if (bytesUsed < rawFrameBytes(fourcc_, bytesPerLine_, h)) {
        lastError_ = "short frame: " + std::to_string(bytesUsed) + " bytes";
        return false;
    }
    const int bpl = int(bytesPerLine_);
    const uint8_t* plane2 = src + size_t(bpl) * size_t(h);
    const int chromaStride = bpl / 2;
    const uint8_t* plane3 = plane2 + size_t(chromaStride) * size_t((h + 1) / 2);
    int r = -1;
    // libyuv's "ARGB" is B, G, R, A in memory, as are V4L2's ABGR32 and our BGRA.
    switch (fourcc_) {
    case V4L2_PIX_FMT_YUYV: r = libyuv::YUY2ToARGB(src, bpl, dst, dstStride, w, h); break;
    case V4L2_PIX_FMT_UYVY: r = libyuv::UYVYToARGB(src, bpl, dst, dstStride, w, h); break;
    case V4L2_PIX_FMT_NV12: r = libyuv::NV12ToARGB(src, bpl, plane2, bpl, dst, dstStride, w, h); break;
    case V4L2_PIX_FMT_NV21: r = libyuv::NV21ToARGB(src, bpl, plane2, bpl, dst, dstStride, w, h); break;
    case V4L2_PIX_FMT_YUV420:
        r = libyuv::I420ToARGB(src, bpl, plane2, chromaStride, plane3, chromaStride, dst, dstStride, w, h);
        break;
    case V4L2_PIX_FMT_YVU420:
        r = libyuv::I420ToARGB(src, bpl, plane3, chromaStride, plane2, chromaStride, dst, dstStride, w, h);
        break;
    case V4L2_PIX_FMT_BGR24: r = libyuv::RGB24ToARGB(src, bpl, dst, dstStride, w, h); break;  // B, G, R bytes
    case V4L2_PIX_FMT_RGB24: r = libyuv::RAWToARGB(src, bpl, dst, dstStride, w, h); break;    // R, G, B bytes
    case V4L2_PIX_FMT_GREY: r = libyuv::J400ToARGB(src, bpl, dst, dstStride, w, h); break;
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_XBGR32: r = libyuv::ARGBCopy(src, bpl, dst, dstStride, w, h); break;
    default: break;
    }
    if (r != 0) lastError_ = "conversion failed";
    return r == 0;
}

bool FrameDecoder::decodeJpeg(const uint8_t* data, size_t bytesUsed, PixelBuffer& out) {
    auto* tj = static_cast<tjhandle>(jpeg_);
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(bytesUsed), &w, &h, &subsampling, &colorspace) != 0 ||
        w <= 0 || h <= 0) {
        lastError_ = std::string("bad JPEG header: ") + tjGetErrorStr2(tj);
        return false;
    }
    PixelBuffer* target = &out;
    if (out.width() != w || out.height() != h) {
        try {
            if (!scratch_ || scratch_->width() != w || scratch_->height() != h) scratch_ = std::make_unique<PixelBuffer>(w, h);
        } catch (const std::bad_alloc&) {
            lastError_ = "out of memory";
            return false;
        }
        target = scratch_.get();
    }
    if (tjDecompress2(tj, data, static_cast<unsigned long>(bytesUsed), target->data(), w, int(target->bytesPerRow()), h,
                      TJPF_BGRA, TJFLAG_FASTDCT) != 0 &&
        tjGetErrorCode(tj) != TJERR_WARNING) {
        lastError_ = std::string("bad JPEG data: ") + tjGetErrorStr2(tj);
        return false;
    }
    if (target == &out) return true;
    return libyuv::ARGBScale(target->data(), int(target->bytesPerRow()), w, h, out.data(), int(out.bytesPerRow()),
                             out.width(), out.height(), libyuv::kFilterBilinear) == 0;
}

bool FrameDecoder::decode(const uint8_t* data, size_t bytesUsed, PixelBuffer& out) {
    if (!fourcc_ || !data || bytesUsed == 0) {
        lastError_ = "empty frame";
        return false;
    }
    if (isJpeg(fourcc_)) return decodeJpeg(data, bytesUsed, out);
    if (out.width() == width_ && out.height() == height_)
        return decodeInto(data, bytesUsed, out.data(), int(out.bytesPerRow()), width_, height_);
    try {
        if (!scratch_ || scratch_->width() != width_ || scratch_->height() != height_)
            scratch_ = std::make_unique<PixelBuffer>(width_, height_);
    } catch (const std::bad_alloc&) {
        lastError_ = "out of memory";
        return false;
    }
    if (!decodeInto(data, bytesUsed, scratch_->data(), int(scratch_->bytesPerRow()), width_, height_)) return false;
    return libyuv::ARGBScale(scratch_->data(), int(scratch_->bytesPerRow()), width_, height_, out.data(),
                             int(out.bytesPerRow()), out.width(), out.height(), libyuv::kFilterBilinear) == 0;
}

}  // namespace orvo::v4l2
