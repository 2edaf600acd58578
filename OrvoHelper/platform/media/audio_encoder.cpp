#include "platform/media/audio_encoder.h"

#include <algorithm>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace orvo::media {

namespace {
constexpr uint32_t kFormatAAC = 0x61616320;  // 'aac '
constexpr uint32_t kMaxInputChannels = 64;  // what libswresample handles
constexpr int kSupportedRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
}  // namespace

bool AudioEncoder::validSettings(const AudioSettings& s) {
    bool rateOk = std::any_of(std::begin(kSupportedRates), std::end(kSupportedRates),
                              [&](int r) { return double(r) == s.sampleRate; });
    return s.formatID == kFormatAAC && rateOk && (s.channels == 1 || s.channels == 2) && s.bitRate > 0;
}

std::optional<std::string> AudioEncoder::open(const AudioSettings& settings, bool globalHeader) {
    if (!validSettings(settings)) return std::string("Invalid audio settings");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return std::string("The AAC encoder is not available");
    ctx_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!ctx_ || !frame_ || !packet_) return std::string("Out of memory");

    rate_ = int(settings.sampleRate);
    channels_ = settings.channels;
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->sample_rate = rate_;
    av_channel_layout_default(&ctx_->ch_layout, channels_);
    ctx_->bit_rate = settings.bitRate;
    ctx_->time_base = AVRational{1, rate_};
    if (globalHeader) ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int err = avcodec_open2(ctx_.get(), codec, nullptr);
    if (err < 0) return "Cannot open the AAC encoder: " + avErrorText(err);
    frameSize_ = ctx_->frame_size > 0 ? ctx_->frame_size : 1024;

    frame_->format = ctx_->sample_fmt;
    frame_->nb_samples = frameSize_;
    frame_->sample_rate = rate_;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    err = av_frame_get_buffer(frame_.get(), 0);
    if (err < 0) return "Cannot allocate an audio frame: " + avErrorText(err);
    return std::nullopt;
}

std::optional<std::string> AudioEncoder::write(const float* samples, size_t frames, uint32_t channels, bool planar,
                                               int64_t position, const PacketSink& sink) {
    AudioTimeline::Placement p = timeline_.place(position, frames);
    for (int64_t left = p.silence; left > 0;) {
        size_t n = size_t(std::min<int64_t>(left, frameSize_));
        if (auto err = put(nullptr, n, channels, 0, planar, sink)) return err;
        left -= int64_t(n);
    }
    if (p.skip >= frames) return std::nullopt;
    const float* start = planar ? samples + p.skip : samples + p.skip * channels;
    return put(start, frames - p.skip, channels, frames, planar, sink);
}

// The channel mapping for blocks of `inChannels` channels in this layout; same rate, so
// libswresample converts each call's samples at once and keeps none back.
std::optional<std::string> AudioEncoder::mapChannels(uint32_t inChannels, bool planar) {
    if (swr_ && swrChannels_ == inChannels && swrPlanar_ == planar) return std::nullopt;
    swr_.reset();
    if (inChannels == 0 || inChannels > kMaxInputChannels) return std::string("Unsupported audio channel count");
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, int(inChannels));
    SwrContext* raw = nullptr;
    int err = swr_alloc_set_opts2(&raw, &ctx_->ch_layout, AV_SAMPLE_FMT_FLTP, rate_, &inLayout,
                                  planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT, rate_, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    SwrContextPtr swr(raw);
    if (err < 0 || !swr) return "Cannot convert the audio channels: " + avErrorText(err);
    // Same channels: a plain copy or (de)interleave, no mixing. Otherwise not the library's own
    // up- or downmix (which weighs by speaker position): each track channel takes one block
    // channel, or the mono track the mean of the first two.
    if (inChannels != uint32_t(channels_)) {
        std::vector<double> matrix(size_t(channels_) * inChannels, 0.0);  // [track channel][block channel]
        if (channels_ == 1) {
            matrix[0] = matrix[1] = 0.5;
        } else {
            for (int c = 0; c < channels_; ++c)
                matrix[size_t(c) * inChannels + std::min<uint32_t>(uint32_t(c), inChannels - 1)] = 1.0;
        }
        if ((err = swr_set_matrix(swr.get(), matrix.data(), int(inChannels))) < 0)
            return "Cannot convert the audio channels: " + avErrorText(err);
    }
    if ((err = swr_init(swr.get())) < 0) return "Cannot convert the audio channels: " + avErrorText(err);
    swr_ = std::move(swr);
    swrChannels_ = inChannels;
    swrPlanar_ = planar;
    return std::nullopt;
}

// Converts `frames` samples into the pending frame, encoding each frame that fills up. Planar
// sources have their planes `planeStride` samples apart. A null source writes silence.
std::optional<std::string> AudioEncoder::put(const float* src, size_t frames, uint32_t inChannels,
                                             size_t planeStride, bool planar, const PacketSink& sink) {
    if (src)
        if (auto err = mapChannels(inChannels, planar)) return err;
    const uint8_t* in[kMaxInputChannels] = {};
    size_t done = 0;
    while (done < frames) {
        if (filled_ == 0) {
            frame_->nb_samples = frameSize_;
            int err = av_frame_make_writable(frame_.get());
            if (err < 0) return "Cannot allocate an audio frame: " + avErrorText(err);
        }
        const int n = int(std::min(frames - done, size_t(frameSize_ - filled_)));
        if (!src) {
            av_samples_set_silence(frame_->extended_data, filled_, n, channels_, AV_SAMPLE_FMT_FLTP);
        } else {
            for (uint32_t c = 0; c < (planar ? inChannels : 1); ++c)
                in[c] = reinterpret_cast<const uint8_t*>(planar ? src + c * planeStride + done
                                                                : src + done * inChannels);
            uint8_t* out[2] = {};
            for (int c = 0; c < channels_; ++c) out[c] = frame_->extended_data[c] + size_t(filled_) * sizeof(float);
            int got = swr_convert(swr_.get(), out, n, in, n);
            if (got != n) return "Cannot convert the audio channels: " + avErrorText(got < 0 ? got : AVERROR_BUG);
        }
        filled_ += n;
        done += size_t(n);
        if (filled_ == frameSize_)
            if (auto err = sendFrame(sink)) return err;
    }
    return std::nullopt;
}

std::optional<std::string> AudioEncoder::sendFrame(const PacketSink& sink) {
    frame_->pts = framePts_;
    int err = avcodec_send_frame(ctx_.get(), frame_.get());
    if (err < 0) return "AAC encoding failed: " + avErrorText(err);
    framePts_ += frame_->nb_samples;
    filled_ = 0;
    return drain(sink);
}

std::optional<std::string> AudioEncoder::flush(const PacketSink& sink) {
    if (filled_ > 0) {
        // The encoder takes a short last frame and records the real length.
        frame_->nb_samples = filled_;
        if (auto err = sendFrame(sink)) return err;
    }
    int err = avcodec_send_frame(ctx_.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF) return "AAC encoding failed: " + avErrorText(err);
    return drain(sink);
}

std::optional<std::string> AudioEncoder::drain(const PacketSink& sink) {
    return drainPackets(ctx_.get(), packet_.get(), "AAC", 0, sink);
}

void AudioEncoder::close() {
    swr_.reset();
    ctx_.reset();
    frame_.reset();
    packet_.reset();
}

}  // namespace orvo::media
