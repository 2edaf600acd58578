#pragma once
// The output file: one libavformat context shared by the encoder threads. Packet writes are
// serialised here; everything else runs on the thread that owns the writer's lifecycle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/packet_hold.h"
#include "platform/movie_writer.h"

namespace orvo::media {

class Muxer {
public:
    Muxer(std::string path, MovieFileType type);
    ~Muxer();
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    // Adds a stream carrying the encoder's packets. Before open().
    int addStream(const AVCodecContext* encoder);
    // Whether encoders must put their parameter sets in extradata (MP4 does).
    bool wantsGlobalHeader() const;

    // Fragments of the crash-safe layout: the file on disk is playable up to the last complete
    // one. What a crash loses is a fragment plus the H.264 encoder's delay (lookahead, B-frames
    // and frame threads: about half a second at 30 fps); a quarter second keeps the sum well
    // under a second, at a few hundred bytes of index per fragment.
    static constexpr int64_t kFragmentMicroseconds = 250000;

    enum class Layout {
        plain,       // one index at the end (at the front with fast start), written by finish()
        fragmented,  // an index per fragment as the media is written; finish() adds the last
    };

    // Creates (or truncates) the file and writes the header. The error is the file system's text.
    std::optional<std::string> open(bool fastStart, Layout layout = Layout::plain) ORVO_EXCLUDES(mutex_);
    // Thread-safe. Takes the packet's data; timestamps are in `encoderTimeBase`. Once a second it
    // also checks that the file is still there under its name: writes to a file whose folder was
    // removed succeed and are lost, so that is an error like a full disk. A fragmented file whose
    // write fails (disk full, I/O error) is cut back to its last complete fragment, so it plays
    // without errors up to there; with none complete, nothing playable exists and the file goes.
    std::optional<std::string> write(AVPacket* packet, int streamIndex, AVRational encoderTimeBase)
        ORVO_EXCLUDES(mutex_);
    // Writes the index (moving it to the front with fast start) and closes the file.
    std::optional<std::string> finish() ORVO_EXCLUDES(mutex_);
    // Closes the file as it is, without an index.
    void abandon() ORVO_EXCLUDES(mutex_);
    // Makes file I/O in progress give up promptly (cancel during a long index move).
    void interrupt() { interrupted_.store(true); }
    bool interrupted() const { return interrupted_.load(); }
    const std::string& path() const { return path_; }
    MovieFileType type() const { return type_; }
    // Packets written to the file so far, every stream together: what sizes a plain index.
    int64_t packetsWritten() const ORVO_EXCLUDES(mutex_);

private:
    static int interruptCallback(void* opaque);
    static int writeBytes(void* opaque, uint8_t* data, int size);
    static int64_t seekBytes(void* opaque, int64_t offset, int whence);
    // Writes `packet` and counts it; on a fragmented file, notes where the file on disk ends.
    int writeOut(AVPacket* packet) ORVO_REQUIRES(mutex_);
    // Flushes and frees the I/O context and closes the file; the first error, or 0.
    int closeFile() ORVO_REQUIRES(mutex_);
    // After a failed write: the file back to its last complete fragment, and closed.
    void cutBack() ORVO_REQUIRES(mutex_);

    const std::string path_;
    const MovieFileType type_;
    // The context's streams are fixed before open(); its I/O runs under mutex_ from then on.
    AVFormatContext* ctx_ = nullptr;
    mutable Mutex mutex_;
    // Set by open() and closeFile(), both under mutex_; the I/O callbacks that read it run inside
    // libavformat calls made with mutex_ held (write, finish), so it is left unannotated.
    int fd_ = -1;
    bool fragmented_ ORVO_GUARDED_BY(mutex_) = false;
    bool headerWritten_ ORVO_GUARDED_BY(mutex_) = false;
    bool closed_ ORVO_GUARDED_BY(mutex_) = false;
    // Bytes on disk up to the end of the last complete fragment (-1: no movie header yet).
    int64_t completeBytes_ ORVO_GUARDED_BY(mutex_) = -1;
    int64_t packetsWritten_ ORVO_GUARDED_BY(mutex_) = 0;
    // The file as created (device and inode), and when to look for it next.
    uint64_t device_ ORVO_GUARDED_BY(mutex_) = 0;
    uint64_t inode_ ORVO_GUARDED_BY(mutex_) = 0;
    std::chrono::steady_clock::time_point nextPresenceCheck_ ORVO_GUARDED_BY(mutex_){};
    // Each packet is written once the next one of its stream gives its true length.
    PacketHold held_ ORVO_GUARDED_BY(mutex_);
    std::atomic<bool> interrupted_{false};
};

}  // namespace orvo::media
