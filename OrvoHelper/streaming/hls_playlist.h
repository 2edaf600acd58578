#pragma once
// One finished HLS segment, its file name, and the sliding-window playlist that lists segments.
#include <cstdint>
#include <string>
#include <vector>

namespace orvo {

struct HLSSegment {
    int64_t index = 0;
    std::string path;      // the local file
    double duration = 0;   // the configured length, not the measured one
    bool uploaded = false;
};

// The playlist lists this many of the newest segments.
inline constexpr size_t kPlaylistWindow = 10;

// "segment_%05d.mp4"; indexes of 100000 and more simply have more digits.
std::string segmentFileName(int64_t index);

// The playlist text for the finalized segments, in finalization order: version 3, target duration
// rounded up, media sequence = position of the first listed segment, one EXTINF and name per
// listed segment, every line ended by a line feed, no end tag (the stream stays live).
std::string generateManifest(const std::vector<HLSSegment>& segments, double segmentDuration);

}  // namespace orvo
