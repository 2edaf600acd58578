#include "platform/media/jpeg_encoder.h"

#include <turbojpeg.h>

namespace orvo::media {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_) tjDestroy(handle_);
}

std::span<const uint8_t> JpegEncoder::encode(const PixelBuffer& image) {
    if (!handle_ || image.width() <= 0 || image.height() <= 0) return {};
    // The worst case for this size, so the library writes into our buffer and never reallocates.
    const unsigned long bound = tjBufSize(image.width(), image.height(), TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) return {};
    if (capacity_ < bound) {
        buffer_.reset(new uint8_t[bound]);  // not zeroed: the encoder overwrites what it uses
        capacity_ = bound;
    }
    unsigned char* dst = buffer_.get();
    unsigned long size = capacity_;
    int rc = tjCompress2(static_cast<tjhandle>(handle_), image.data(), image.width(), int(image.bytesPerRow()),
                         image.height(), TJPF_BGRA, &dst, &size, TJSAMP_420, kQuality, TJFLAG_NOREALLOC);
    if (rc != 0 || dst != buffer_.get()) return {};
    return {buffer_.get(), size};
}

}  // namespace orvo::media
