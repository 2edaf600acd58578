#include "platform/media/muxer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace orvo::media {

namespace {
// The I/O buffer: a fragment of 1080p video is a few hundred kB, written in a few calls.
constexpr int kIoBufferBytes = 256 << 10;
}  // namespace

Muxer::Muxer(std::string path, MovieFileType type) : path_(std::move(path)), type_(type) {
    // "ipod" is libavformat's M4A flavour of MP4 (brand "M4A ").
    const char* format = type == MovieFileType::m4a ? "ipod" : "mp4";
    if (avformat_alloc_output_context2(&ctx_, nullptr, format, path_.c_str()) < 0 || !ctx_)
        ctx_ = nullptr;
    if (ctx_) {
        ctx_->interrupt_callback.callback = &Muxer::interruptCallback;
        ctx_->interrupt_callback.opaque = this;
        // The index move of a fast-start finish reads the file back by this name: a file, too.
        av_freep(&ctx_->url);
        ctx_->url = av_strdup(("file:" + path_).c_str());
    }
}

Muxer::~Muxer() {
    abandon();
    avformat_free_context(ctx_);
}

int Muxer::interruptCallback(void* opaque) {
    return static_cast<Muxer*>(opaque)->interrupted_.load() ? 1 : 0;
}

// The file is written through its own descriptor, not reopened by name: a failed write can then
// cut back exactly this file, whatever has become of the name.
int Muxer::writeBytes(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<Muxer*>(opaque);
    for (int done = 0; done < size;) {
        // Called from libavformat inside write()/finish(), with mutex_ held.
        const ssize_t n = ::write(self->fd_, data + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += int(n);
    }
    return size;
}

int64_t Muxer::seekBytes(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Muxer*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(self->fd_, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(self->fd_, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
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
    MutexLock lock(mutex_);
    if (!ctx_) return std::string("Cannot create an MPEG-4 muxer");
    // Opened here as a file whatever the name looks like ("pipe:1" and "tcp://..." name other
    // libavformat protocols), and written through this descriptor.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::string(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (buffer) ctx_->pb = avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &Muxer::writeBytes, &Muxer::seekBytes);
    if (!ctx_->pb) {
        av_free(buffer);
        closeFile();
        return std::string("Out of memory");
    }
    AVDictionary* opts = nullptr;
    fragmented_ = layout == Layout::fragmented;
    if (fragmented_) {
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
    int err = avformat_write_header(ctx_, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        closeFile();
        return avErrorText(err);
    }
    headerWritten_ = true;
    if (!held_.reset(ctx_->nb_streams)) return std::string("Out of memory");
    nextPresenceCheck_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return std::nullopt;
}

int Muxer::writeOut(AVPacket* packet) {
    const int64_t before = avio_tell(ctx_->pb);
    const int err = av_interleaved_write_frame(ctx_, packet);
    if (err < 0) return err;
    ++packetsWritten_;
    // Fragments are built in memory and reach the file whole, flushed at once: whenever a write
    // has put bytes out without an error, the file ends after a complete fragment (the first
    // one carrying the movie header).
    if (fragmented_ && ctx_->pb->error == 0) {
        const int64_t now = avio_tell(ctx_->pb);
        if (now > before) completeBytes_ = now;
    }
    return 0;
}

std::optional<std::string> Muxer::write(AVPacket* packet, int streamIndex, AVRational encoderTimeBase) {
    MutexLock lock(mutex_);
    if (!headerWritten_ || closed_) {
        av_packet_unref(packet);
        return std::string("The file is already closed");
    }
    packet->stream_index = streamIndex;
    av_packet_rescale_ts(packet, encoderTimeBase, ctx_->streams[streamIndex]->time_base);
    int err = 0;
    if (AVPacket* ready = held_.exchange(packet)) err = writeOut(ready);  // leaves `ready` blank
    if (err < 0) {
        cutBack();
        return avErrorText(err);
    }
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

void Muxer::cutBack() {
    held_.clear();
    if (!fragmented_ || fd_ < 0) {
        closeFile();
        return;
    }
    // What is left in the buffer belongs to the fragment that failed: dropped, not flushed.
    if (ctx_->pb) {
        av_freep(&ctx_->pb->buffer);
        avio_context_free(&ctx_->pb);
    }
    if (completeBytes_ > 0) {
        // A truncation needs no space. Should it fail too, the file is as the failure left it.
        while (::ftruncate(fd_, off_t(completeBytes_)) != 0 && errno == EINTR) {
        }
    } else {
        // No fragment made it, so there is no movie header either: such a file plays nothing and
        // no demuxer opens it. It goes, if the name is still this file's.
        struct stat st {};
        if (::stat(path_.c_str(), &st) == 0 && uint64_t(st.st_dev) == device_ && uint64_t(st.st_ino) == inode_)
            ::unlink(path_.c_str());
    }
    closeFile();
}

int Muxer::closeFile() {
    int err = 0;
    if (ctx_ && ctx_->pb) {
        avio_flush(ctx_->pb);
        err = ctx_->pb->error;
        av_freep(&ctx_->pb->buffer);
        avio_context_free(&ctx_->pb);
    }
    if (fd_ >= 0 && ::close(fd_) != 0 && err == 0 && errno != EINTR) err = AVERROR(errno);
    fd_ = -1;
    closed_ = true;
    return err;
}

std::optional<std::string> Muxer::finish() {
    MutexLock lock(mutex_);
    if (!headerWritten_ || closed_) return std::string("The file is not open");
    int err = 0;
    for (size_t i = 0; i < held_.streams() && err >= 0; ++i)
        if (AVPacket* last = held_.last(i)) err = writeOut(last);
    if (err >= 0) err = av_write_trailer(ctx_);
    if (err < 0) {
        cutBack();
        return avErrorText(err);
    }
    if ((err = closeFile()) < 0) return avErrorText(err);
    return std::nullopt;
}

void Muxer::abandon() {
    MutexLock lock(mutex_);
    held_.clear();
    if (closed_ || fd_ < 0) return;
    closeFile();
}

int64_t Muxer::packetsWritten() const {
    MutexLock lock(mutex_);
    return packetsWritten_;
}

}  // namespace orvo::media
