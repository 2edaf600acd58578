#pragma once
// One captured V4L2 frame to BGRA, straight into the receiver's buffer: MJPEG through
// libjpeg-turbo, the raw YUV and RGB layouts through libyuv. A buffer of another size gets the
// frame through a scratch picture and a libyuv scale. Used by the camera's delivery thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/pixel_buffer.h"

namespace orvo::v4l2 {

class FrameDecoder {
public:
    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    static bool canDecode(uint32_t fourcc);

    // The negotiated format; false when it cannot be decoded.
    bool configure(uint32_t fourcc, int width, int height, uint32_t bytesPerLine);
    int width() const { return width_; }
    int height() const { return height_; }

    // False for a short or corrupt frame (the frame is skipped). A JPEG that decodes with only a
    // warning (a few missing bytes at the end) counts as decoded.
    bool decode(const uint8_t* data, size_t bytesUsed, PixelBuffer& out);
    // Why the last decode failed.
    const std::string& lastError() const { return lastError_; }

private:
    bool decodeInto(const uint8_t* data, size_t bytesUsed, uint8_t* dst, int dstStride, int width, int height);
    bool decodeJpeg(const uint8_t* data, size_t bytesUsed, PixelBuffer& out);

    uint32_t fourcc_ = 0;
    int width_ = 0;
    int height_ = 0;
    uint32_t bytesPerLine_ = 0;
    void* jpeg_ = nullptr;                   // tjhandle
    std::unique_ptr<PixelBuffer> scratch_;   // the frame at its own size, when the output differs
    std::string lastError_;
};

}  // namespace orvo::v4l2
