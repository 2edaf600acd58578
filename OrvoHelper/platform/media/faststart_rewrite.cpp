#include "platform/media/faststart_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/media/ffmpeg_util.h"
#include "platform/media/packet_hold.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace orvo::media {
namespace {

namespace fs = std::filesystem;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)rng());
    return buf;
}

// Where the copy is written before it replaces the original: an unnamed file in the same folder
// (on the same file system, so the rename is atomic), or a hidden named one where the file system
// has no unnamed files. Removed by the destructor unless it was put in place.
class TempFile {
public:
    TempFile(const std::string& original, mode_t mode) : original_(original) {
        fs::path p(original);
        dir_ = p.has_parent_path() ? p.parent_path().string() : ".";
        name_ = p.filename().string();
        fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            // The muxer opens files by name: this one is reached through its descriptor.
            url_ = "/proc/self/fd/" + std::to_string(fd_);
            if (::access(url_.c_str(), W_OK) == 0) return;
            ::close(fd_);
            fd_ = -1;
        }
        for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
            named_ = dir_ + "/." + name_ + "." + randomSuffix() + ".tmp";
            fd_ = ::open(named_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) {
            error_ = errnoText("Cannot create a file beside the movie");
            named_.clear();
            return;
        }
        url_ = named_;
    }
    ~TempFile() {
        if (!named_.empty() && !placed_) ::unlink(named_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::optional<std::string>& error() const { return error_; }
    const std::string& url() const { return url_; }

    // On disk, then in the original's place.
    std::optional<std::string> replaceOriginal() {
        if (::fdatasync(fd_) != 0) return errnoText("Cannot write the movie to disk");
        if (named_.empty()) {
            // Linked under a fresh hidden name, then renamed over the original: the name exists
            // only between the two calls.
            std::string proc = url_;
            for (int attempt = 0; attempt < 8 && named_.empty(); ++attempt) {
                std::string candidate = dir_ + "/." + name_ + "." + randomSuffix() + ".tmp";
                if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    named_ = candidate;
                else if (errno != EEXIST)
                    return errnoText("Cannot link the rewritten movie");
            }
            if (named_.empty()) return std::string("Cannot link the rewritten movie");
        }
        if (::rename(named_.c_str(), original_.c_str()) != 0) return errnoText("Cannot replace the movie");
        placed_ = true;
        return std::nullopt;
    }

private:
    std::string original_, dir_, name_, named_, url_;
    int fd_ = -1;
    bool placed_ = false;
    std::optional<std::string> error_;
};

struct InterruptState {
    const std::function<bool()>* interrupted;
};

int interruptCallback(void* opaque) {
    auto* state = static_cast<InterruptState*>(opaque);
    return (*state->interrupted)() ? 1 : 0;
}

struct InputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputDeleter {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

std::string failed(const char* what, int err) { return std::string(what) + ": " + avErrorText(err); }

// Room for the plain file's index in front, so that it is written once in place instead of the
// whole file being moved behind it. Per sample at most: a time-to-sample and a composition
// offset entry (8 bytes each, for variable frame rates and reordered frames), its size (4), a
// sync-sample entry (4) and a chunk of its own (an 8-byte offset and a 12-byte sample-to-chunk
// entry): 44 bytes. Real files take a third of that; the rest is padding, about 0.4 % of a
// recording at the default bit rates. The fixed boxes (movie and track headers, edit lists,
// sample descriptions, metadata) take about 1.5 kB for two tracks; four times that is allowed,
// plus the codecs' extradata.
int64_t indexRoom(int64_t samples, const AVFormatContext& out) {
    int64_t room = 4096 + 44 * samples;
    for (unsigned i = 0; i < out.nb_streams; ++i) room += 1024 + out.streams[i]->codecpar->extradata_size;
    return room;
}

}  // namespace

std::optional<std::string> rewriteWithIndexInFront(const std::string& moviePath, MovieFileType type, int64_t samples,
                                                   const std::function<bool()>& interrupted) {
    // Through a symbolic link the movie was written to the link's target: that file is the one
    // replaced (renaming over the link would leave the target behind, fragmented).
    std::error_code ec;
    const fs::path resolved = fs::canonical(moviePath, ec);
    if (ec) return "Cannot read the movie: " + ec.message();
    const std::string path = resolved.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errnoText("Cannot read the movie");
    TempFile temp(path, st.st_mode & 07777);
    if (temp.error()) return temp.error();

    InterruptState state{&interrupted};
    AVFormatContext* rawIn = avformat_alloc_context();
    if (!rawIn) return std::string("Out of memory");
    rawIn->interrupt_callback = {&interruptCallback, &state};
    int err = avformat_open_input(&rawIn, path.c_str(), nullptr, nullptr);
    if (err < 0) return failed("Cannot read the movie", err);  // rawIn is freed on failure
    std::unique_ptr<AVFormatContext, InputDeleter> in(rawIn);

    AVFormatContext* rawOut = nullptr;
    const char* format = type == MovieFileType::m4a ? "ipod" : "mp4";
    if (avformat_alloc_output_context2(&rawOut, nullptr, format, temp.url().c_str()) < 0 || !rawOut)
        return std::string("Cannot create an MPEG-4 muxer");
    std::unique_ptr<AVFormatContext, OutputDeleter> out(rawOut);
    out->interrupt_callback = {&interruptCallback, &state};

    std::vector<int> mapping(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* src = in->streams[i];
        if (src->codecpar->codec_type != AVMEDIA_TYPE_VIDEO && src->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        AVStream* dst = avformat_new_stream(out.get(), nullptr);
        if (!dst) return std::string("Out of memory");
        if ((err = avcodec_parameters_copy(dst->codecpar, src->codecpar)) < 0) return failed("Cannot copy a track", err);
        dst->codecpar->codec_tag = 0;
        // The index does not record the AAC frame length; the muxer wants it for the edit lists.
        if (dst->codecpar->codec_id == AV_CODEC_ID_AAC && dst->codecpar->frame_size == 0)
            dst->codecpar->frame_size = 1024;
        dst->time_base = src->time_base;
        dst->disposition = src->disposition;
        mapping[i] = dst->index;
    }
    if ((err = avio_open2(&out->pb, temp.url().c_str(), AVIO_FLAG_WRITE, &out->interrupt_callback, nullptr)) < 0)
        return failed("Cannot write the rewritten movie", err);
    AVDictionary* opts = nullptr;
    const int64_t room = samples > 0 ? indexRoom(samples, *out) : 0;
    if (room > 0 && room <= INT_MAX)
        av_dict_set_int(&opts, "moov_size", room, 0);
    else  // the muxer moves the media behind the index: a second pass over the file
        av_dict_set(&opts, "movflags", "+faststart", 0);
    err = avformat_write_header(out.get(), &opts);
    av_dict_free(&opts);
    if (err < 0) return failed("Cannot write the rewritten movie", err);

    // The fragments keep every packet's length but the demuxer leaves a track's last one out:
    // each packet goes over once the next one of its track gives its length.
    PacketHold held;
    if (!held.reset(in->nb_streams)) return std::string("Out of memory");
    auto writeOut = [&](AVPacket* p) {
        const int index = p->stream_index;
        p->stream_index = mapping[index];
        av_packet_rescale_ts(p, in->streams[index]->time_base, out->streams[mapping[index]]->time_base);
        p->pos = -1;
        return av_interleaved_write_frame(out.get(), p);
    };
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet) return std::string("Out of memory");
        if ((err = av_read_frame(in.get(), packet.get())) < 0) break;
        const int index = packet->stream_index;
        if (index < 0 || unsigned(index) >= mapping.size() || mapping[index] < 0) continue;
        if (AVPacket* ready = held.exchange(packet.get()))
            if ((err = writeOut(ready)) < 0) return failed("Cannot write the rewritten movie", err);
    }
    if (err != AVERROR_EOF) return failed("Cannot read the movie", err);
    // A track of one packet (a still screen's one frame) has no step to go by: the track's own
    // length is that packet's.
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (AVPacket* last = held.last(i, std::max<int64_t>(in->streams[i]->duration, 0)))
            if ((err = writeOut(last)) < 0) return failed("Cannot write the rewritten movie", err);
    if ((err = av_write_trailer(out.get())) < 0) return failed("Cannot write the rewritten movie", err);
    if ((err = avio_closep(&out->pb)) < 0) return failed("Cannot write the rewritten movie", err);
    if (interrupted()) return std::string("Interrupted");
    return temp.replaceOriginal();
}

}  // namespace orvo::media
