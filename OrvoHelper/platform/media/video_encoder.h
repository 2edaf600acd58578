#pragma once
// H.264 through libavcodec's libx264 from BGRA pixel buffers. Not thread-safe: one encoder thread
// owns it. Timestamps are in kTimeBase and may be irregular (idle frames are skipped upstream).
#include <optional>
#include <string>
#include <vector>

#include "platform/media/ffmpeg_util.h"
#include "platform/media/packet_sink.h"
#include "platform/movie_writer.h"
#include "platform/pixel_buffer.h"

namespace orvo::media {

class VideoEncoder {
public:
    VideoEncoder() = default;
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;
    ~VideoEncoder() { close(); }

    static constexpr AVRational kTimeBase{1, 90000};
    // Frame rate x264's rate control and lookahead assume; real timestamps still drive timing.
    static constexpr int kNominalFrameRate = 30;
    // Chosen by measurement (bench/writer): keeps 1080p30 real time on two shared cores.
    static constexpr const char* kPreset = "veryfast";

    // How x264 spends its time, beside the settings' bit rate, profile and entropy mode.
    struct Tuning {
        const char* preset = kPreset;
        int threads = 0;      // x264's encoding threads; 0: its own choice (1.5 per core)
        int maxBFrames = -1;  // -1: the preset's
    };

    static bool validSettings(const VideoSettings& s);
    // H.264 4:2:0 needs even sizes: an odd capture size loses its last column or row.
    static int encodedDimension(int captureDimension) { return captureDimension & ~1; }

    std::optional<std::string> open(const VideoSettings& settings, bool globalHeader, const Tuning& tuning);
    std::optional<std::string> open(const VideoSettings& settings, bool globalHeader) {
        return open(settings, globalHeader, Tuning{});
    }
    const AVCodecContext* context() const { return ctx_.get(); }

    // Converts and encodes one frame. A buffer of another size than the input's is scaled.
    // `keyFrame` makes it an IDR picture (nothing after it refers to anything before it).
    std::optional<std::string> encode(const PixelBuffer& image, int64_t pts, const PacketSink& sink,
                                      bool keyFrame = false);
    // Converts `image` into the encoder's picture without encoding it (the caller may then let
    // go of the image and encode with encodeAgain).
    std::optional<std::string> convert(const PixelBuffer& image);
    // Encodes the last converted picture again at `pts` (a still screen crossing a cut).
    std::optional<std::string> encodeAgain(int64_t pts, const PacketSink& sink, bool keyFrame);
    // Encodes the last picture again at `pts` (a still screen); nothing before the first encode().
    std::optional<std::string> repeat(int64_t pts, const PacketSink& sink);
    bool hasPicture() const { return hasPicture_; }
    // Drains the encoder's delayed frames.
    std::optional<std::string> flush(const PacketSink& sink);
    // Frees the codec and its threads.
    void close();

private:
    std::optional<std::string> drain(const PacketSink& sink);
    const AVFrame* sharedPicture(const PixelBuffer& image, int w, int h);

    VideoSettings settings_;
    CodecContextPtr ctx_;
    FramePtr frame_;
    PacketPtr packet_;
    std::vector<uint8_t> scaled_;  // BGRA at the encoded size, only for mismatched buffers
    bool hasPicture_ = false;      // frame_ holds the last picture encoded
    bool counted_ = false;         // among the open encoders
};

}  // namespace orvo::media
