#pragma once
// Movie writer: MPEG-4 (H.264 + AAC) or M4A (AAC) from real-time inputs.
// Same implementation on every backend (FFmpeg). Appends never block: an input whose bounded
// queue is full reports not ready, and the caller drops the sample.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace orvo {

enum class MovieFileType { mpeg4, m4a };
enum class MediaType { video, audio };

enum class H264Profile { automatic, high };          // "high": High profile, level chosen by the encoder
enum class H264EntropyMode { automatic, cabac };

struct VideoSettings {
    int width = 0;
    int height = 0;
    int64_t averageBitRate = 6000000;
    int maxKeyFrameInterval = 60;  // 0: the encoder's own
    H264Profile profile = H264Profile::automatic;
    H264EntropyMode entropyMode = H264EntropyMode::automatic;
};

struct AudioSettings {
    uint32_t formatID = 0x61616320;  // 'aac '
    double sampleRate = 48000;
    int channels = 2;
    int64_t bitRate = 128000;
};

class MovieWriterInput {
public:
    virtual ~MovieWriterInput() = default;
    virtual MediaType mediaType() const = 0;
    // Real time (the default): a full queue refuses the append. Otherwise append waits for room,
    // for offline writing where every sample must go in.
    virtual void setExpectsMediaDataInRealTime(bool) = 0;
    // True while the input's queue has room. Called on the sample path; never blocks.
    virtual bool isReadyForMoreMediaData() const = 0;
    // Screen frames (video input) or float audio blocks (audio input) at the buffer's
    // presentation time. False when not accepted (not ready, wrong kind, writer not writing).
    virtual bool append(const SampleBuffer& sample) = 0;
    virtual void markAsFinished() = 0;
};

class PixelBufferAdaptor {
public:
    virtual ~PixelBufferAdaptor() = default;
    virtual MovieWriterInput& input() = 0;
    // Appends a BGRA buffer at the given presentation time.
    virtual bool append(const PixelBufferRef& buffer, CMTime presentationTime) = 0;
};

class MovieWriter {
public:
    enum class Status { unknown, writing, completed, failed, cancelled };

    virtual ~MovieWriter() = default;
    virtual void setShouldOptimizeForNetworkUse(bool) = 0;
    // How many audio tracks the file may carry (one unless raised); before inputs are added. A
    // writer that cannot carry more keeps one.
    virtual void setAudioTrackLimit(int) {}
    // Crash-safe writing: while writing, the file at the path stays playable with everything up to
    // about a second before, as short fragments that each carry their own index. finishWriting
    // then rewrites it by stream copy into a plain file (index in front with network use
    // optimised) and puts that in its place with one rename, leaving no other file; a cancel, a
    // failure or a crash leaves the fragmented file. Before startWriting; off unless set.
    virtual void setCrashSafe(bool) {}
    // Called once, on a writer thread, when writing fails after it started (with the first error,
    // as error() gives it); must not block. Before startWriting.
    virtual void setFailureHandler(std::function<void(const std::string&)>) {}
    // A still screen keeps its video track going: while no frame comes, the last picture is
    // repeated at the nominal frame rate up to the audio appended so far, less `audioLead` (how
    // much later than the video of the same instant the caller times its audio), and at the finish
    // it lasts until there. Without audio nothing is repeated. Before startWriting; off unless set.
    virtual void setRepeatsLastFrame(CMTime /*audioLead*/) {}
    virtual std::shared_ptr<MovieWriterInput> makeVideoInput(const VideoSettings&) = 0;
    virtual std::shared_ptr<MovieWriterInput> makeAudioInput(const AudioSettings&) = 0;
    virtual std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(
        const std::shared_ptr<MovieWriterInput>& videoInput, int width, int height) = 0;
    virtual bool canAddInput(const MovieWriterInput&) const = 0;
    virtual void addInput(const std::shared_ptr<MovieWriterInput>&) = 0;
    // Opens the file and the encoders. False on failure (see error()).
    virtual bool startWriting() = 0;
    // Maps `time` to file time 0. Call once, before the first append.
    virtual void startSession(CMTime sourceTime) = 0;
    // Flushes the encoders and writes the index; the completion runs exactly once, on a writer
    // thread. The status is then completed or failed.
    virtual void finishWriting(std::function<void()> completion) = 0;
    // Stops at once, joins the writer's threads, leaves the partial file as it is. During a
    // finish it ends the finish early (the completion still runs once).
    virtual void cancelWriting() = 0;
    virtual Status status() const = 0;
    virtual std::optional<std::string> error() const = 0;
};

// Creates the writer; throws PlatformError for an empty path. The file is created (an existing
// one replaced) by startWriting, which fails with the file system's error text in error().
std::shared_ptr<MovieWriter> createMovieWriter(const std::string& path, MovieFileType type);

}  // namespace orvo
