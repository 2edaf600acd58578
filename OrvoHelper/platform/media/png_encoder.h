#pragma once
// PNG files from BGRA images (libspng): 8-bit RGBA, no ancillary chunks.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pixel_buffer.h"

namespace orvo::media {

// The whole file; none when the encoder fails. Any thread; holds one row of scratch besides the
// output.
std::optional<std::vector<uint8_t>> encodePNG(const PixelBuffer& image);

}  // namespace orvo::media
