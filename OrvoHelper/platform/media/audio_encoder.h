#pragma once
// AAC through FFmpeg's native encoder from 32-bit float blocks of any length and channel count,
// interleaved or planar. libswresample maps the block's channels onto the track's: one channel
// feeds every track channel, a mono track is the mean of the first two, channels beyond the
// track's are left out. Samples are gathered into whole 1024-sample frames timed by the
// AudioTimeline. Not thread-safe: one encoder thread owns it.
#include <optional>
#include <string>

#include "platform/media/audio_timeline.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/packet_sink.h"
#include "platform/movie_writer.h"

namespace orvo::media {

class AudioEncoder {
public:
    static bool validSettings(const AudioSettings& s);

    std::optional<std::string> open(const AudioSettings& settings, bool globalHeader);
    const AVCodecContext* context() const { return ctx_.get(); }
    int sampleRate() const { return rate_; }

    // `position` is the block's start in samples from the session start.
    std::optional<std::string> write(const float* samples, size_t frames, uint32_t channels, bool planar,
                                     int64_t position, const PacketSink& sink);
    // Encodes the last partial frame and drains the encoder.
    std::optional<std::string> flush(const PacketSink& sink);
    void close();

private:
    std::optional<std::string> put(const float* src, size_t frames, uint32_t inChannels, size_t planeStride,
                                   bool planar, const PacketSink& sink);
    std::optional<std::string> mapChannels(uint32_t inChannels, bool planar);
    std::optional<std::string> sendFrame(const PacketSink& sink);
    std::optional<std::string> drain(const PacketSink& sink);

    CodecContextPtr ctx_;
    FramePtr frame_;
    PacketPtr packet_;
    SwrContextPtr swr_;  // for the block layout below; made again only when that changes
    uint32_t swrChannels_ = 0;
    bool swrPlanar_ = false;
    AudioTimeline timeline_;
    int rate_ = 0;
    int channels_ = 0;
    int frameSize_ = 1024;
    int filled_ = 0;          // samples in frame_ so far
    int64_t framePts_ = 0;    // file position of frame_'s first sample
};

}  // namespace orvo::media
