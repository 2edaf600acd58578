#pragma once
// One live stream cut into independent MP4 files of a fixed length: one H.264 encoder (no
// B-frames) and one AAC encoder for the whole stream (a key frame forced at every cut), and
// libavformat's `segment` muxer writing the files (index in front, timestamps from 0 in each).
// Each file's video runs to its cut: its last picture lasts until the next file's first. Memory and threads stay
// those of one encoder pair however long the stream runs.
//
// Threads: encodeVideo on one thread, encodeAudio on another; the muxer between them is locked.
// Audio never waits for video: audio packets are written as they come, except that packets past
// a cut wait until the cut's key frame is written (they belong to the next file); the key frame
// in turn waits, a little, for the audio before it, so no file ends short of its audio.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media/audio_encoder.h"
#include "platform/media/video_encoder.h"

namespace orvo::media {

class SegmentedWriter {
public:
    struct Config {
        std::string pathPattern;  // printf pattern with the file number, e.g. ".../segment_%05d.mp4"
        double segmentSeconds = 2;
        VideoSettings video;
        VideoEncoder::Tuning videoTuning;
        AudioSettings audio;
    };
    // A file is complete (closed, index in front): its number and path. Called on one of the
    // encoding threads (or finish's), with no lock of the writer held.
    using FileFinished = std::function<void(int64_t index, const std::string& path)>;

    SegmentedWriter();
    ~SegmentedWriter();
    SegmentedWriter(const SegmentedWriter&) = delete;
    SegmentedWriter& operator=(const SegmentedWriter&) = delete;

    // Opens both encoders and the first file. The error text on failure.
    std::optional<std::string> open(const Config& config, FileFinished onFinished);

    // Video thread: converts `image` into the encoder's picture (the image may go after it).
    std::optional<std::string> takePicture(const PixelBuffer& image) { return video_.convert(image); }
    // Video thread: encodes the picture last taken at `seconds` from the stream's start (rising).
    // The first picture at or past each cut becomes a key frame and starts the next file.
    std::optional<std::string> encodeVideo(double seconds);
    // Video thread: a still screen gets its last picture again at a cut it would otherwise miss.
    // Does nothing before the first picture or when `seconds` is not past the next cut.
    std::optional<std::string> repeatAtCut(double seconds);
    // The next cut, in seconds from the start. Video thread.
    double nextCut() const { return double(cuts_ + 1) * config_.segmentSeconds; }
    bool hasPicture() const { return havePicture_; }
    // Cuts forced so far: the number of the file the next picture goes to. Video thread.
    int64_t cutsMade() const { return cuts_; }

    // Audio thread. `position` in samples from the stream's start (negative: partly before it).
    std::optional<std::string> encodeAudio(const float* samples, size_t frames, uint32_t channels, bool planar,
                                           int64_t position);

    // Both threads have ended: drains both encoders and completes the last file.
    std::optional<std::string> finish();
    // Drops everything; the file being written is left as it is.
    void cancel();

private:
    struct Mux;
    std::optional<std::string> writeVideo(AVPacket* packet);
    std::optional<std::string> writeAudio(AVPacket* packet);

    Config config_;
    VideoEncoder video_;
    AudioEncoder audio_;
    std::unique_ptr<Mux> mux_;
    int64_t cuts_ = 0;          // video thread: cuts forced so far
    bool havePicture_ = false;  // video thread
};

}  // namespace orvo::media
