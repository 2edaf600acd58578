#pragma once
// The output file: one libavformat context shared by the encoder threads. Packet writes are
// serialised here; everything else runs on the thread that owns the writer's lifecycle.
#include <atomic>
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

    // Creates (or truncates) the file and writes the header. The error is the file system's text.
    std::optional<std::string> open(bool fastStart);
    // Thread-safe. Takes the packet's data; timestamps are in `encoderTimeBase`.
    std::optional<std::string> write(AVPacket* packet, int streamIndex, AVRational encoderTimeBase);
    // Writes the index (moving it to the front with fast start) and closes the file.
    std::optional<std::string> finish();
    // Closes the file as it is, without an index.
    void abandon();
    // Makes file I/O in progress give up promptly (cancel during a long index move).
    void interrupt() { interrupted_.store(true); }

private:
    static int interruptCallback(void* opaque);

    std::string path_;
    AVFormatContext* ctx_ = nullptr;
    std::mutex mutex_;
    bool headerWritten_ = false;
    bool closed_ = false;
    std::atomic<bool> interrupted_{false};
};

}  // namespace orvo::media
