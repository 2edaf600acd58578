// Float PCM format conversion on libswresample, used for the microphone tap on every backend.
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <vector>

#include "platform/audio_services.h"

namespace orvo {
namespace {

struct SwrDeleter {
    void operator()(SwrContext* c) const { swr_free(&c); }
};

class SwrAudioConverter : public AudioConverter {
public:
    SwrAudioConverter(const AudioFormat& from, const AudioFormat& to) : from_(from), to_(to) {}

    bool open() {
        AVChannelLayout inLayout, outLayout;
        av_channel_layout_default(&inLayout, int(from_.channels));
        av_channel_layout_default(&outLayout, int(to_.channels));
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, &outLayout, to_.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP,
                                     int(to_.sampleRate), &inLayout,
                                     from_.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP,
                                     int(from_.sampleRate), 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (rc < 0 || !raw) return false;
        ctx_.reset(raw);
        // A mono target from a multi-channel source is the average of the channels, not their sum.
        if (to_.channels == 1 && from_.channels > 1) {
            std::vector<double> matrix(from_.channels, 1.0 / from_.channels);
            swr_set_matrix(ctx_.get(), matrix.data(), int(from_.channels));
        }
        return swr_init(ctx_.get()) >= 0;
    }

    int64_t convert(const AudioPCMBufferView& input, float* out, uint32_t capacityFrames) override {
        if (!input.channelData || input.frameLength == 0) return 0;
        const uint8_t* in[8] = {};
        uint32_t planes = from_.interleaved ? 1 : std::min<uint32_t>(from_.channels, 8);
        for (uint32_t c = 0; c < planes; ++c) in[c] = reinterpret_cast<const uint8_t*>(input.channelData[c]);
        uint8_t* outPlanes[8] = {};
        uint32_t outCount = to_.interleaved ? 1 : std::min<uint32_t>(to_.channels, 8);
        for (uint32_t c = 0; c < outCount; ++c) outPlanes[c] = reinterpret_cast<uint8_t*>(out + size_t(c) * capacityFrames);
        int n = swr_convert(ctx_.get(), outPlanes, int(capacityFrames), in, int(input.frameLength));
        return n < 0 ? -1 : n;
    }

private:
    AudioFormat from_;
    AudioFormat to_;
    std::unique_ptr<SwrContext, SwrDeleter> ctx_;
};

}  // namespace

std::unique_ptr<AudioConverter> makeAudioConverter(const AudioFormat& from, const AudioFormat& to) {
    if (from.channels == 0 || to.channels == 0 || from.channels > 8 || to.channels > 8 || from.sampleRate <= 0 ||
        to.sampleRate <= 0)
        return nullptr;
    auto c = std::make_unique<SwrAudioConverter>(from, to);
    if (!c->open()) return nullptr;
    return c;
}

}  // namespace orvo
