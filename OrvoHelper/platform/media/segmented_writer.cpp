#include "platform/media/segmented_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <vector>

#include "orvo/thread_annotations.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

namespace orvo::media {

namespace {

// A cut's key frame waits for the audio before it at most this long (in stream time): audio that
// stopped for good (the sound server gone) must not hold the video.
constexpr int64_t kMaxCutWaitUs = 1000000;

struct FormatContextDeleter {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};

// Pictures must leave the encoder in presentation order: a file's last picture is given the time
// up to the next one (the cut), which only holds when decode order is presentation order.
VideoEncoder::Tuning noBFrames(VideoEncoder::Tuning tuning) {
    tuning.maxBFrames = 0;
    return tuning;
}

int64_t toMicroseconds(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AVRational{1, 1000000}); }

}  // namespace

struct SegmentedWriter::Mux {
    Mutex mutex;
    Mutex tellMutex;  // taken before `mutex`
    std::unique_ptr<AVFormatContext, FormatContextDeleter> ctx;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    AVRational videoTb{}, audioTb{};
    int64_t segmentUs = 0;
    std::string pattern;
    FileFinished onFinished;

    // Cuts the muxer has made (the key frames that started files 1, 2, ...).
    int64_t cutsWritten = 0;
    std::deque<int64_t> forcedCuts;  // pts (video time base) of the key frames forced for cuts
    std::deque<PacketPtr> heldVideo, heldAudio;
    // The newest picture waits for the next one, which gives its duration: a file's last
    // picture then lasts until the cut (pictures dropped before it leave no hole at the join).
    PacketPtr lastVideo;
    int64_t videoPackets = 0;
    bool audioSeen = false;
    int64_t audioReachedUs = INT64_MIN;  // end of the newest audio packet
    bool headerWritten = false;
    bool done = false;
    std::optional<std::string> error;
    std::vector<int64_t> finished;  // files completed under the lock, told after it

    int64_t nextCutUs() const { return (cutsWritten + 1) * segmentUs; }

    std::string path(int64_t index) const {
        std::vector<char> buf(pattern.size() + 32);
        std::snprintf(buf.data(), buf.size(), pattern.c_str(), int(index));
        return buf.data();
    }

    bool write(AVPacket* p, AVStream* st, AVRational tb) {
        if (error) return false;
        p->stream_index = st->index;
        av_packet_rescale_ts(p, tb, st->time_base);
        int err = av_write_frame(ctx.get(), p);
        if (err < 0) {
            error = "Cannot write a segment: " + avErrorText(err);
            return false;
        }
        return true;
    }

    // Writes what may go now, in the order that puts every packet in its file. `flushing`: no more
    // packets come, nothing waits.
    void pump(bool flushing) {
        for (;;) {
            // Audio before the next cut goes to the file being written. Once the cut's picture is
            // chosen (a busy encoder may have dropped the frames right at the boundary), that
            // picture's time is the cut.
            const int64_t cut = forcedCuts.empty() ? nextCutUs() : toMicroseconds(forcedCuts.front(), videoTb);
            while (!heldAudio.empty() && (flushing || toMicroseconds(heldAudio.front()->pts, audioTb) < cut)) {
                write(heldAudio.front().get(), audioStream, audioTb);
                heldAudio.pop_front();
            }
            if (heldVideo.empty()) return;
            AVPacket* v = heldVideo.front().get();
            const bool isCut = !forcedCuts.empty() && v->pts == forcedCuts.front();
            if (isCut) {
                const bool audioThere = !audioSeen || audioReachedUs >= toMicroseconds(v->pts, videoTb);
                const bool waitedEnough =
                    toMicroseconds(heldVideo.back()->pts, videoTb) - toMicroseconds(v->pts, videoTb) > kMaxCutWaitUs;
                if (!flushing && !audioThere && !waitedEnough) return;
                forcedCuts.pop_front();
            }
            const bool ok = write(v, videoStream, videoTb);
            heldVideo.pop_front();
            if (isCut && ok) {
                // The muxer closed the previous file (trailer, index moved to the front) inside
                // that write: it is complete.
                finished.push_back(cutsWritten);
                ++cutsWritten;
            }
            if (!ok) return;
        }
    }

    // Tells finished files in order, whichever thread finished them; never under `mutex`.
    void tell() {
        MutexLock order(tellMutex);
        std::vector<int64_t> files;
        {
            MutexLock lock(mutex);
            files.swap(finished);
        }
        for (int64_t index : files)
            if (onFinished) onFinished(index, path(index));
    }
};

SegmentedWriter::SegmentedWriter() : mux_(std::make_unique<Mux>()) {}

SegmentedWriter::~SegmentedWriter() { cancel(); }

std::optional<std::string> SegmentedWriter::open(const Config& config, FileFinished onFinished) {
    config_ = config;
    if (!(config.segmentSeconds > 0) || !std::isfinite(config.segmentSeconds))
        return std::string("Invalid segment length");
    if (auto err = video_.open(config.video, true, noBFrames(config.videoTuning))) return err;
    if (auto err = audio_.open(config.audio, true)) return err;

    Mux& m = *mux_;
    m.pattern = config.pathPattern;
    m.onFinished = std::move(onFinished);
    m.segmentUs = int64_t(std::llround(config.segmentSeconds * 1e6));
    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, "segment", config.pathPattern.c_str());
    if (err < 0 || !raw) return "Cannot set up the segment files: " + avErrorText(err);
    m.ctx.reset(raw);
    for (auto [codec, slot] : {std::pair{video_.context(), &m.videoStream}, std::pair{audio_.context(), &m.audioStream}}) {
        AVStream* st = avformat_new_stream(raw, nullptr);
        if (!st) return std::string("Out of memory");
        avcodec_parameters_from_context(st->codecpar, codec);
        st->time_base = codec->time_base;
        *slot = st;
    }
    m.videoTb = video_.context()->time_base;
    m.audioTb = audio_.context()->time_base;

    AVDictionary* options = nullptr;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", config.segmentSeconds);
    av_dict_set(&options, "segment_time", seconds, 0);
    av_dict_set(&options, "segment_format", "mp4", 0);
    av_dict_set(&options, "segment_format_options", "movflags=+faststart:use_editlist=0", 0);
    av_dict_set(&options, "reset_timestamps", "1", 0);
    err = avformat_write_header(raw, &options);
    av_dict_free(&options);
    if (err < 0) return "Cannot start the first segment: " + avErrorText(err);
    m.headerWritten = true;
    return std::nullopt;
}

std::optional<std::string> SegmentedWriter::writeVideo(AVPacket* packet) {
    PacketPtr copy(av_packet_clone(packet));
    if (!copy) return std::string("Out of memory");
    {
        MutexLock lock(mux_->mutex);
        // Only the forced key frames cut: the encoder's own (a scene change) stay pictures inside
        // the file, so the muxer cuts exactly where the stream counts its cuts.
        // Any cut still waiting: the one before may not have reached the muxer yet (held for
        // its audio, or as the newest picture), and two cuts can follow each other.
        const bool forced =
            std::find(mux_->forcedCuts.begin(), mux_->forcedCuts.end(), copy->pts) != mux_->forcedCuts.end();
        if (!forced && mux_->videoPackets > 0) copy->flags &= ~AV_PKT_FLAG_KEY;
        ++mux_->videoPackets;
        if (mux_->lastVideo) {
            // Decode order is presentation order (the stream has no B-frames).
            mux_->lastVideo->duration = copy->dts - mux_->lastVideo->dts;
            mux_->heldVideo.push_back(std::move(mux_->lastVideo));
        }
        mux_->lastVideo = std::move(copy);
        mux_->pump(false);
        if (mux_->error) return mux_->error;
    }
    mux_->tell();
    return std::nullopt;
}

std::optional<std::string> SegmentedWriter::writeAudio(AVPacket* packet) {
    PacketPtr copy(av_packet_clone(packet));
    if (!copy) return std::string("Out of memory");
    {
        MutexLock lock(mux_->mutex);
        mux_->audioSeen = true;
        mux_->audioReachedUs = std::max(mux_->audioReachedUs, toMicroseconds(copy->pts + copy->duration, mux_->audioTb));
        mux_->heldAudio.push_back(std::move(copy));
        mux_->pump(false);
        if (mux_->error) return mux_->error;
    }
    mux_->tell();
    return std::nullopt;
}

std::optional<std::string> SegmentedWriter::encodeVideo(double seconds) {
    const int64_t pts = std::llround(seconds * VideoEncoder::kTimeBase.den);
    const bool cut = !havePicture_ || seconds >= nextCut();
    if (havePicture_ && cut) {
        MutexLock lock(mux_->mutex);
        mux_->forcedCuts.push_back(pts);
        ++cuts_;
    }
    const bool first = !havePicture_;
    havePicture_ = true;
    return video_.encodeAgain(pts, [this](AVPacket* p) { return writeVideo(p); }, first || cut);
}

std::optional<std::string> SegmentedWriter::repeatAtCut(double seconds) {
    if (!havePicture_ || seconds < nextCut()) return std::nullopt;
    const double at = nextCut();
    const int64_t pts = std::llround(at * VideoEncoder::kTimeBase.den);
    {
        MutexLock lock(mux_->mutex);
        mux_->forcedCuts.push_back(pts);
    }
    ++cuts_;
    return video_.encodeAgain(pts, [this](AVPacket* p) { return writeVideo(p); }, true);
}

std::optional<std::string> SegmentedWriter::encodeAudio(const float* samples, size_t frames, uint32_t channels,
                                                        bool planar, int64_t position) {
    return audio_.write(samples, frames, channels, planar, position, [this](AVPacket* p) { return writeAudio(p); });
}

std::optional<std::string> SegmentedWriter::finish() {
    std::optional<std::string> error;
    if (video_.context()) error = video_.flush([this](AVPacket* p) { return writeVideo(p); });
    if (audio_.context()) {
        auto audioError = audio_.flush([this](AVPacket* p) { return writeAudio(p); });
        if (!error) error = audioError;
    }
    std::optional<int64_t> last;
    {
        MutexLock lock(mux_->mutex);
        if (mux_->headerWritten && !mux_->done) {
            if (mux_->lastVideo) mux_->heldVideo.push_back(std::move(mux_->lastVideo));
            mux_->pump(true);
            mux_->done = true;
            int err = av_write_trailer(mux_->ctx.get());
            if (err < 0 && !mux_->error) mux_->error = "Cannot finish the last segment: " + avErrorText(err);
            if (!mux_->error) last = mux_->cutsWritten;
        }
        if (!error) error = mux_->error;
    }
    mux_->tell();
    if (last && mux_->onFinished) {
        MutexLock order(mux_->tellMutex);
        mux_->onFinished(*last, mux_->path(*last));
    }
    video_.close();
    audio_.close();
    return error;
}

void SegmentedWriter::cancel() {
    {
        MutexLock lock(mux_->mutex);
        if (mux_->headerWritten && !mux_->done) {
            mux_->done = true;
            mux_->heldVideo.clear();
            mux_->heldAudio.clear();
            mux_->lastVideo.reset();
            av_write_trailer(mux_->ctx.get());  // closes the open file; it is not reported
        }
        mux_->ctx.reset();
    }
    video_.close();
    audio_.close();
}

}  // namespace orvo::media
