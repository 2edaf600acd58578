#pragma once
// JPEG images from BGRA pixel buffers (libjpeg-turbo), read straight from the buffer's rows.
#include <cstdint>
#include <memory>
#include <span>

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

    // Encodes the whole image into the encoder's own buffer and returns the file's bytes, valid
    // until the next call; empty when the image is empty or the library fails. The buffer is sized
    // for the largest image seen, so a warm encoder does not allocate. Not thread-safe: one thread
    // owns an encoder.
    std::span<const uint8_t> encode(const PixelBuffer& image);

private:
    void* handle_ = nullptr;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
};

}  // namespace orvo::media
