#include "platform/media/audio_encoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace orvo::media {

namespace {
constexpr uint32_t kFormatAAC = 0x61616320;  // 'aac '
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

// Copies `frames` samples into the pending frame, encoding each frame that fills up. Planar
// sources have their planes `planeStride` samples apart. A null source writes silence.
std::optional<std::string> AudioEncoder::put(const float* src, size_t frames, uint32_t inChannels,
                                             size_t planeStride, bool planar, const PacketSink& sink) {
    size_t done = 0;
    while (done < frames) {
        if (filled_ == 0) {
            frame_->nb_samples = frameSize_;
            int err = av_frame_make_writable(frame_.get());
            if (err < 0) return "Cannot allocate an audio frame: " + avErrorText(err);
        }
        const size_t n = std::min(frames - done, size_t(frameSize_ - filled_));
        auto at = [&](uint32_t ch, size_t i) {
            return planar ? src[ch * planeStride + done + i] : src[(done + i) * inChannels + ch];
        };
        for (int c = 0; c < channels_; ++c) {
            float* dst = reinterpret_cast<float*>(frame_->extended_data[c]) + filled_;
            if (!src) {
                std::memset(dst, 0, n * sizeof(float));
            } else if (channels_ == 1 && inChannels >= 2) {
                for (size_t i = 0; i < n; ++i) dst[i] = 0.5f * (at(0, i) + at(1, i));
            } else {
                // Extra input channels are left out; a mono input feeds every channel.
                uint32_t ch = std::min<uint32_t>(uint32_t(c), inChannels - 1);
                if (planar) std::memcpy(dst, src + ch * planeStride + done, n * sizeof(float));
                else for (size_t i = 0; i < n; ++i) dst[i] = at(ch, i);
            }
        }
        filled_ += int(n);
        done += n;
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
    ctx_.reset();
    frame_.reset();
    packet_.reset();
}

}  // namespace orvo::media
