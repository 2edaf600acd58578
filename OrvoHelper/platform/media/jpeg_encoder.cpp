#include "platform/media/jpeg_encoder.h"

#include <turbojpeg.h>

namespace orvo::media {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_) tjDestroy(handle_);
}

bool JpegEncoder::encode(const PixelBuffer& image, std::vector<uint8_t>& out) {
    if (!handle_ || image.width() <= 0 || image.height() <= 0) return false;
    // The worst case for this size, so the library writes into our buffer and never reallocates.
    const unsigned long bound = tjBufSize(image.width(), image.height(), TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) return false;
    if (out.size() < bound) out.resize(bound);
    unsigned char* dst = out.data();
    unsigned long size = bound;
    int rc = tjCompress2(handle_, image.data(), image.width(), int(image.bytesPerRow()), image.height(), TJPF_BGRA,
                         &dst, &size, TJSAMP_420, kQuality, TJFLAG_NOREALLOC);
    if (rc != 0 || dst != out.data()) return false;
    out.resize(size);
    return true;
}

}  // namespace orvo::media
