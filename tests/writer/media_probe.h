#pragma once
// Reads a written file back with libavformat/libavcodec for the writer tests.
#include <cstdint>
#include <string>
#include <vector>

namespace orvo::test {

struct TrackReport {
    std::string codec;  // "h264", "aac"
    int width = 0, height = 0;
    int sampleRate = 0, channels = 0;
    int64_t packets = 0;
    int64_t bytes = 0;
    std::vector<bool> keyFlags;  // per packet, in file order
    double firstPacketPts = 0;   // seconds
    double endTime = 0;          // seconds: latest packet pts + duration
    double duration = 0;         // seconds, as the file's index (edit list) gives it
    // Filled when decoding:
    int64_t decodedFrames = 0;   // video pictures
    int64_t decodedSamples = 0;  // audio samples per channel
    double firstFramePts = -1;   // seconds, first decoded picture or audio frame
    std::vector<double> channelRms;  // audio, over the decoded samples
    int64_t firstLoudSample = -1;    // audio: first sample of channel 0 above 0.1 in magnitude
};

struct FileReport {
    bool opened = false;
    std::string error;
    std::string majorBrand;
    std::vector<std::string> topLevelBoxes;  // "ftyp", "moov", "mdat", ... in file order
    std::vector<TrackReport> video, audio;

    bool moovBeforeMdat() const;
    // Longest run of video packets from one key frame to the next (or to the end).
    int64_t longestGop() const;
};

FileReport probeFile(const std::string& path, bool decode = true);

}  // namespace orvo::test
