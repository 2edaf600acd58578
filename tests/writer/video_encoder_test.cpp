// Encoders of one frame share its converted picture: what each writes must still be that frame,
// also when a pooled buffer comes back with new pixels or an encoder wants another size.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/media/video_encoder.h"

namespace orvo::media {
namespace {

struct Bgra {
    uint8_t b, g, r;
};

void fill(PixelBuffer& image, Bgra c) {
    for (int y = 0; y < image.height(); ++y) {
        uint8_t* row = image.row(y);
        for (int x = 0; x < image.width(); ++x) {
            row[4 * x] = c.b;
            row[4 * x + 1] = c.g;
            row[4 * x + 2] = c.r;
            row[4 * x + 3] = 255;
        }
    }
}

// Decodes one encoder's packets and keeps each picture's mean luma and its size.
class Decoded {
public:
    Decoded() {
        ctx_.reset(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
        frame_.reset(av_frame_alloc());
    }
    // Set up from the encoder's global header.
    void open(const AVCodecContext* encoder) {
        if (encoder->extradata_size > 0) {
            ctx_->extradata = static_cast<uint8_t*>(av_mallocz(encoder->extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(ctx_->extradata, encoder->extradata, encoder->extradata_size);
            ctx_->extradata_size = encoder->extradata_size;
        }
        ASSERT_EQ(avcodec_open2(ctx_.get(), nullptr, nullptr), 0);
    }
    PacketSink sink() {
        return [this](AVPacket* p) -> std::optional<std::string> {
            if (avcodec_send_packet(ctx_.get(), p) < 0) return "decode failed";
            receive();
            return std::nullopt;
        };
    }
    void finish() {
        avcodec_send_packet(ctx_.get(), nullptr);
        receive();
    }
    std::vector<double> luma;
    int width = 0, height = 0;

private:
    void receive() {
        while (avcodec_receive_frame(ctx_.get(), frame_.get()) == 0) {
            width = frame_->width;
            height = frame_->height;
            double sum = 0;
            for (int y = 0; y < frame_->height; ++y)
                for (int x = 0; x < frame_->width; ++x) sum += frame_->data[0][y * frame_->linesize[0] + x];
            luma.push_back(sum / (double(frame_->width) * frame_->height));
            av_frame_unref(frame_.get());
        }
    }
    CodecContextPtr ctx_;
    FramePtr frame_;
};

struct Lane {
    VideoEncoder encoder;
    Decoded decoded;
    int64_t pts = 0;

    void open(int w, int h) {
        VideoSettings s;
        s.width = w;
        s.height = h;
        VideoEncoder::Tuning t;
        t.preset = "ultrafast";
        t.threads = 1;
        ASSERT_FALSE(encoder.open(s, true, t));
        decoded.open(encoder.context());
    }
    void encode(const PixelBuffer& image) { ASSERT_FALSE(encoder.encode(image, pts += 3000, decoded.sink())); }
    void finish() {
        ASSERT_FALSE(encoder.flush(decoded.sink()));
        decoded.finish();
    }
};

// BT.601 limited-range luma of a flat colour, as the decoder gives it back.
double lumaOf(Bgra c) { return 16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255.0; }

const Bgra kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255};

TEST(VideoEncoderSharing, EveryEncoderWritesTheFramesItWasGiven) {
    // A pool of one buffer: every frame reuses it with new pixels, the case a stale shared picture
    // would get wrong. The third lane wants another size and must not take the shared picture.
    PixelBufferPool pool(64, 48, 1);
    Lane a, b, other;
    a.open(64, 48);
    b.open(64, 48);
    other.open(32, 24);
    const std::vector<Bgra> colours{kRed, kGreen, kBlue, kWhite, kRed};
    for (size_t i = 0; i < colours.size(); ++i) {
        PixelBufferRef image = pool.acquire();
        ASSERT_TRUE(image);
        fill(*image, colours[i]);
        // Alternate who converts first.
        if (i % 2) {
            b.encode(*image);
            a.encode(*image);
        } else {
            a.encode(*image);
            b.encode(*image);
        }
        other.encode(*image);
    }
    for (Lane* lane : {&a, &b, &other}) {
        lane->finish();
        ASSERT_EQ(lane->decoded.luma.size(), colours.size());
        for (size_t i = 0; i < colours.size(); ++i)
            EXPECT_NEAR(lane->decoded.luma[i], lumaOf(colours[i]), 3) << "frame " << i;
    }
    EXPECT_EQ(a.decoded.width, 64);
    EXPECT_EQ(other.decoded.width, 32);
    EXPECT_EQ(other.decoded.height, 24);
}

TEST(VideoEncoderSharing, ARepeatedPictureSurvivesTheBufferBeingReused) {
    // The encoder keeps the last picture to repeat it on a still screen; the buffer it came from
    // goes back to the pool and is filled again meanwhile.
    PixelBufferPool pool(64, 48, 1);
    Lane a, b;
    a.open(64, 48);
    b.open(64, 48);
    {
        PixelBufferRef image = pool.acquire();
        fill(*image, kRed);
        a.encode(*image);
    }
    {
        PixelBufferRef image = pool.acquire();
        ASSERT_TRUE(image);
        fill(*image, kBlue);
        b.encode(*image);
    }
    ASSERT_FALSE(a.encoder.repeat(a.pts += 3000, a.decoded.sink()));
    a.finish();
    b.finish();
    ASSERT_EQ(a.decoded.luma.size(), 2u);
    EXPECT_NEAR(a.decoded.luma[1], lumaOf(kRed), 3);
    ASSERT_EQ(b.decoded.luma.size(), 1u);
    EXPECT_NEAR(b.decoded.luma[0], lumaOf(kBlue), 3);
}

}  // namespace
}  // namespace orvo::media
