#include "platform/media/base64.h"

#include <climits>

extern "C" {
#include <libavutil/base64.h>
}

namespace orvo::media {

std::optional<std::string> base64Encode(const uint8_t* data, size_t size) {
    // libavutil counts in int, output terminator included.
    if (size > size_t(INT_MAX / 4 * 3 - 3)) return std::nullopt;
    std::string out(AV_BASE64_SIZE(size), '\0');
    if (!av_base64_encode(out.data(), int(out.size()), data, int(size))) return std::nullopt;
    out.resize(out.size() - 1);
    return out;
}

}  // namespace orvo::media
