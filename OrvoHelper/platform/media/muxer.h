#pragma once
// The output file: one libavformat context shared by the encoder threads. Packet writes are
// serialised here; everything else runs on the thread that owns the writer's lifecycle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/media/ffmpeg_util.h"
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
    std::optional<std::string> open(bool fastStart, Layout layout = Layout::plain);
    // Thread-safe. Takes the packet's data; timestamps are in `encoderTimeBase`. Once a second it
    // also checks that the file is still there under its name: writes to a file whose folder was
    // removed succeed and are lost, so that is an error like a full disk.
    std::optional<std::string> write(AVPacket* packet, int streamIndex, AVRational encoderTimeBase);
    // Writes the index (moving it to the front with fast start) and closes the file.
    std::optional<std::string> finish();
    // Closes the file as it is, without an index.
    void abandon();
    // Makes file I/O in progress give up promptly (cancel during a long index move).
    void interrupt() { interrupted_.store(true); }
    bool interrupted() const { return interrupted_.load(); }
    const std::string& path() const { return path_; }
    MovieFileType type() const { return type_; }

private:
    static int interruptCallback(void* opaque);

    std::string path_;
    MovieFileType type_;
    AVFormatContext* ctx_ = nullptr;
    std::mutex mutex_;
    bool headerWritten_ = false;
    bool closed_ = false;
    // The file as created (device and inode), and when to look for it next; under mutex_.
    uint64_t device_ = 0, inode_ = 0;
    // Per stream, the last packet, written once the next one gives its true length: capture
    // times are irregular, and a fragment's last sample would otherwise keep the encoder's
    // nominal frame length and overlap the next fragment. Allocated at open(); under mutex_.
    std::vector<PacketPtr> held_;
    std::chrono::steady_clock::time_point nextPresenceCheck_{};
    std::atomic<bool> interrupted_{false};
};

}  // namespace orvo::media
