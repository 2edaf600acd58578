#pragma once
// JPEG images from BGRA pixel buffers (libjpeg-turbo), read straight from the buffer's rows.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pixel_buffer.h"

namespace orvo::media {

class JpegEncoder {
public:
    // libjpeg's own default quality; 4:2:0 chroma as its default compressor uses.
    static constexpr int kQuality = 75;

    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes the whole image into `out` (resized to the file's length; its capacity is reused, so
    // a warm encoder does not allocate). False when the image is empty or the library fails.
    // Not thread-safe: one thread owns an encoder.
    bool encode(const PixelBuffer& image, std::vector<uint8_t>& out);

private:
    void* handle_ = nullptr;
};

}  // namespace orvo::media
