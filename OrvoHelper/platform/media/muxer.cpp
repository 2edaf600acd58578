#include "platform/media/muxer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/dict.h>
}

namespace orvo::media {

Muxer::Muxer(std::string path, MovieFileType type) : path_(std::move(path)), type_(type) {
    // "ipod" is libavformat's M4A flavour of MP4 (brand "M4A ").
    const char* format = type == MovieFileType::m4a ? "ipod" : "mp4";
    if (avformat_alloc_output_context2(&ctx_, nullptr, format, path_.c_str()) < 0 || !ctx_)
        ctx_ = nullptr;
    if (ctx_) {
        ctx_->interrupt_callback.callback = &Muxer::interruptCallback;
        ctx_->interrupt_callback.opaque = this;
    }
}

Muxer::~Muxer() {
    abandon();
    avformat_free_context(ctx_);
}

int Muxer::interruptCallback(void* opaque) {
    return static_cast<Muxer*>(opaque)->interrupted_.load() ? 1 : 0;
}

bool Muxer::wantsGlobalHeader() const {
    return ctx_ && (ctx_->oformat->flags & AVFMT_GLOBALHEADER);
}

int Muxer::addStream(const AVCodecContext* encoder) {
    if (!ctx_) return -1;
    AVStream* st = avformat_new_stream(ctx_, nullptr);
    if (!st) return -1;
    if (avcodec_parameters_from_context(st->codecpar, encoder) < 0) return -1;
    st->time_base = encoder->time_base;
    return st->index;
}

std::optional<std::string> Muxer::open(bool fastStart, Layout layout) {
    if (!ctx_) return std::string("Cannot create an MPEG-4 muxer");
    // Always a file: without the prefix a path such as "pipe:1" or "tcp://..." names another of
    // libavformat's protocols, and the movie would go to the control channel or the network.
    const std::string url = "file:" + path_;
    int err = avio_open2(&ctx_->pb, url.c_str(), AVIO_FLAG_WRITE, &ctx_->interrupt_callback, nullptr);
    if (err < 0) return avErrorText(err);
    AVDictionary* opts = nullptr;
    if (layout == Layout::fragmented) {
        // The movie header goes out with the first fragment, once every track's first times are
        // known, so edit lists (the AAC priming, the H.264 reorder delay) are as in a plain file
        // and a stream copy of the file gives what the plain writer would have.
        av_dict_set(&opts, "movflags", "+delay_moov+default_base_moof", 0);
        av_dict_set_int(&opts, "frag_duration", kFragmentMicroseconds, 0);
        // Each fragment reaches the file as soon as it is cut, not when the I/O buffer fills.
        ctx_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
        // A track that stops (audio lost) holds the other's packets back this long at most.
        ctx_->max_interleave_delta = 2 * kFragmentMicroseconds;
    } else if (fastStart) {
        av_dict_set(&opts, "movflags", "+faststart", 0);
    }
    err = avformat_write_header(ctx_, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        avio_closep(&ctx_->pb);
        closed_ = true;
        return avErrorText(err);
    }
    headerWritten_ = true;
    held_.clear();
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
        held_.emplace_back(av_packet_alloc());
        if (!held_.back()) return std::string("Out of memory");
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    nextPresenceCheck_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return std::nullopt;
}

std::optional<std::string> Muxer::write(AVPacket* packet, int streamIndex, AVRational encoderTimeBase) {
    std::lock_guard lock(mutex_);
    if (!headerWritten_ || closed_) {
        av_packet_unref(packet);
        return std::string("The file is already closed");
    }
    packet->stream_index = streamIndex;
    av_packet_rescale_ts(packet, encoderTimeBase, ctx_->streams[streamIndex]->time_base);
    AVPacket* held = held_[size_t(streamIndex)].get();
    int err = 0;
    if (held->data) {
        if (packet->dts != AV_NOPTS_VALUE && held->dts != AV_NOPTS_VALUE && packet->dts > held->dts)
            held->duration = packet->dts - held->dts;
        err = av_interleaved_write_frame(ctx_, held);  // leaves `held` blank
    }
    av_packet_move_ref(held, packet);
    if (err < 0) return avErrorText(err);
    if (inode_ != 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextPresenceCheck_) {
            nextPresenceCheck_ = now + std::chrono::seconds(1);
            struct stat st {};
            if (::stat(path_.c_str(), &st) != 0) return std::string(std::strerror(errno));
            if (uint64_t(st.st_dev) != device_ || uint64_t(st.st_ino) != inode_)
                return std::string("Another file took the recording's place");
        }
    }
    return std::nullopt;
}

std::optional<std::string> Muxer::finish() {
    std::lock_guard lock(mutex_);
    if (!headerWritten_ || closed_) return std::string("The file is not open");
    int err = 0;
    for (PacketPtr& held : held_)
        if (held->data && err >= 0) err = av_interleaved_write_frame(ctx_, held.get());
    if (err >= 0) err = av_write_trailer(ctx_);
    int closeErr = avio_closep(&ctx_->pb);
    closed_ = true;
    if (err < 0) return avErrorText(err);
    if (closeErr < 0) return avErrorText(closeErr);
    return std::nullopt;
}

void Muxer::abandon() {
    std::lock_guard lock(mutex_);
    for (PacketPtr& held : held_) av_packet_unref(held.get());
    if (closed_ || !ctx_ || !ctx_->pb) return;
    avio_closep(&ctx_->pb);
    closed_ = true;
}

}  // namespace orvo::media
