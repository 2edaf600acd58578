#pragma once
// Standard Base64 with padding and no line breaks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace orvo::media {

// None when the input is too large for the encoder (about 1.5 GB). Any thread.
std::optional<std::string> base64Encode(const uint8_t* data, size_t size);

}  // namespace orvo::media
