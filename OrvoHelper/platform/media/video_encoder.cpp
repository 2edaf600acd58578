#include "platform/media/video_encoder.h"

#include <libyuv.h>

#include <atomic>

extern "C" {
#include <libavutil/opt.h>
}

namespace orvo::media {

namespace {
// Encoders open in the process: with one, nobody would take a shared picture, and keeping one with
// each pooled buffer would only cost memory.
std::atomic<int> openEncoders{0};
}  // namespace

bool VideoEncoder::validSettings(const VideoSettings& s) {
    return s.width >= 2 && s.height >= 2 && s.width <= 16384 && s.height <= 16384 && s.averageBitRate > 0 &&
           s.maxKeyFrameInterval >= 0;
}

std::optional<std::string> VideoEncoder::open(const VideoSettings& settings, bool globalHeader, const Tuning& tuning) {
    if (!validSettings(settings)) return std::string("Invalid video settings");
    settings_ = settings;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return std::string("The H.264 encoder (libx264) is not available");
    ctx_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!ctx_ || !frame_ || !packet_) return std::string("Out of memory");

    ctx_->width = encodedDimension(settings.width);
    ctx_->height = encodedDimension(settings.height);
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->time_base = kTimeBase;
    ctx_->framerate = AVRational{kNominalFrameRate, 1};
    ctx_->bit_rate = settings.averageBitRate;
    if (settings.maxKeyFrameInterval > 0) ctx_->gop_size = settings.maxKeyFrameInterval;
    // libyuv's ARGBToI420 is BT.601 limited range; say so, or players assume BT.709 for HD.
    ctx_->color_range = AVCOL_RANGE_MPEG;
    ctx_->colorspace = AVCOL_SPC_SMPTE170M;
    ctx_->color_primaries = AVCOL_PRI_BT709;
    ctx_->color_trc = AVCOL_TRC_IEC61966_2_1;
    if (globalHeader) ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx_->priv_data, "preset", tuning.preset ? tuning.preset : kPreset, 0);
    if (tuning.threads > 0) ctx_->thread_count = tuning.threads;
    if (tuning.maxBFrames >= 0) ctx_->max_b_frames = tuning.maxBFrames;
    if (settings.profile == H264Profile::high) av_opt_set(ctx_->priv_data, "profile", "high", 0);
    if (settings.entropyMode == H264EntropyMode::cabac) av_opt_set(ctx_->priv_data, "x264-params", "cabac=1", 0);

    int err = avcodec_open2(ctx_.get(), codec, nullptr);
    if (err < 0) return "Cannot open the H.264 encoder: " + avErrorText(err);

    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    err = av_frame_get_buffer(frame_.get(), 0);
    if (err < 0) return "Cannot allocate a video frame: " + avErrorText(err);
    if (!counted_) openEncoders.fetch_add(1, std::memory_order_relaxed);
    counted_ = true;
    return std::nullopt;
}

std::optional<std::string> VideoEncoder::encode(const PixelBuffer& image, int64_t pts, const PacketSink& sink,
                                                bool keyFrame) {
    if (auto err = convert(image)) return err;
    return encodeAgain(pts, sink, keyFrame);
}

namespace {

// The 4:2:0 picture of one captured frame, kept with the frame so that every encoder of its size
// (the recording's, the live segments') converts it once. Encoders take references to its
// buffers; libx264 copies a picture in as it is sent, so they let go at once.
struct SharedPicture final : PixelBufferDerived {
    FramePtr frame{av_frame_alloc()};
};

// Fresh buffers for `frame` unless nobody else references the ones it has.
int makeOwnPicture(AVFrame* frame, int w, int h) {
    if (frame->buf[0] && av_frame_is_writable(frame) && frame->width == w && frame->height == h) return 0;
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    return av_frame_get_buffer(frame, 0);
}

void toI420(const uint8_t* src, int srcStride, AVFrame* frame, int w, int h) {
    // libyuv's "ARGB" is BGRA in memory order.
    libyuv::ARGBToI420(src, srcStride, frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                       frame->data[2], frame->linesize[2], w, h);
}

}  // namespace

std::optional<std::string> VideoEncoder::convert(const PixelBuffer& image) {
    const int w = ctx_->width, h = ctx_->height;
    if (image.width() == settings_.width && image.height() == settings_.height &&
        openEncoders.load(std::memory_order_relaxed) > 1) {
        if (auto shared = sharedPicture(image, w, h)) {
            av_frame_unref(frame_.get());
            int err = av_frame_ref(frame_.get(), shared);
            if (err < 0) return "Cannot allocate a video frame: " + avErrorText(err);
            hasPicture_ = true;
            return std::nullopt;
        }
    }
    // The encoder or another may still reference the previous picture; then this gives a fresh one.
    int err = makeOwnPicture(frame_.get(), w, h);
    if (err < 0) return "Cannot allocate a video frame: " + avErrorText(err);
    const uint8_t* src = image.data();
    int srcStride = int(image.bytesPerRow());
    if (image.width() != settings_.width || image.height() != settings_.height) {
        scaled_.resize(size_t(w) * 4 * h);
        libyuv::ARGBScale(image.data(), int(image.bytesPerRow()), image.width(), image.height(), scaled_.data(),
                          w * 4, w, h, libyuv::kFilterBilinear);
        src = scaled_.data();
        srcStride = w * 4;
    }
    toI420(src, srcStride, frame_.get(), w, h);
    hasPicture_ = true;
    return std::nullopt;
}

// The frame's shared picture at this size, converting it when this encoder is the first to ask;
// null when another encoder is converting it right now or it has another size.
const AVFrame* VideoEncoder::sharedPicture(const PixelBuffer& image, int w, int h) {
    switch (image.claimDerived()) {
        case PixelBuffer::DerivedClaim::ready: {
            auto* shared = dynamic_cast<const SharedPicture*>(image.derived());
            if (shared && shared->frame && shared->frame->width == w && shared->frame->height == h)
                return shared->frame.get();
            return nullptr;
        }
        case PixelBuffer::DerivedClaim::busy: return nullptr;
        case PixelBuffer::DerivedClaim::make: break;
    }
    auto& slot = image.derivedToMake();
    auto* shared = dynamic_cast<SharedPicture*>(slot.get());
    if (!shared) {
        slot = std::make_unique<SharedPicture>();
        shared = static_cast<SharedPicture*>(slot.get());
    }
    if (!shared->frame || makeOwnPicture(shared->frame.get(), w, h) < 0) {
        image.abandonDerived();
        return nullptr;
    }
    toI420(image.data(), int(image.bytesPerRow()), shared->frame.get(), w, h);
    image.publishDerived();
    return shared->frame.get();
}

std::optional<std::string> VideoEncoder::encodeAgain(int64_t pts, const PacketSink& sink, bool keyFrame) {
    frame_->pts = pts;
    frame_->pict_type = keyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int err = avcodec_send_frame(ctx_.get(), frame_.get());
    if (err < 0) return "H.264 encoding failed: " + avErrorText(err);
    return drain(sink);
}

std::optional<std::string> VideoEncoder::repeat(int64_t pts, const PacketSink& sink) {
    if (!hasPicture_) return std::nullopt;
    // The encoder copied the picture in; frame_ still holds it, converted: only the time changes.
    return encodeAgain(pts, sink, false);
}

std::optional<std::string> VideoEncoder::flush(const PacketSink& sink) {
    int err = avcodec_send_frame(ctx_.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF) return "H.264 encoding failed: " + avErrorText(err);
    return drain(sink);
}

std::optional<std::string> VideoEncoder::drain(const PacketSink& sink) {
    // libx264 leaves durations unset; the file needs one for the last frame, which gets the
    // nominal frame time (the others run to the next frame's time).
    return drainPackets(ctx_.get(), packet_.get(), "H.264", kTimeBase.den / kNominalFrameRate, sink);
}

void VideoEncoder::close() {
    ctx_.reset();
    frame_.reset();
    packet_.reset();
    scaled_ = {};
    hasPicture_ = false;
    if (counted_) openEncoders.fetch_sub(1, std::memory_order_relaxed);
    counted_ = false;
}

}  // namespace orvo::media
