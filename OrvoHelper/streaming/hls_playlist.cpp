#include "streaming/hls_playlist.h"

#include <cmath>
#include <cstdio>

#include "streaming/decimal_text.h"

namespace orvo {

std::string segmentFileName(int64_t index) {
    char name[48];
    std::snprintf(name, sizeof name, "segment_%05lld.mp4", static_cast<long long>(index));
    return name;
}

std::string generateManifest(const std::vector<HLSSegment>& segments, double segmentDuration) {
    const auto target = static_cast<int64_t>(std::ceil(segmentDuration));
    const size_t first = segments.size() > kPlaylistWindow ? segments.size() - kPlaylistWindow : 0;
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (size_t i = first; i < segments.size(); ++i) {
        text += "#EXTINF:" + shortestDecimalText(segments[i].duration) + ",\n";
        text += segmentFileName(segments[i].index) + "\n";
    }
    return text;
}

}  // namespace orvo
