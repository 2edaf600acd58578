#pragma once
// The HLS streamer: cuts the recording's samples into independent MP4 segment files of a fixed
// length (H.264 High/CABAC at 4 Mbit/s, two AAC 48 kHz stereo tracks, index at the front) in the
// user's data folder, and publishes each finished segment and the playlist by HTTP PUT.
//
// Threads, all owned and joined: the capture thread only copies the sample into a bounded work
// queue; "hls.work.queue" copies each frame into a pool of its own (so a segment encoder that
// falls behind holds none of the capture's few buffers, which the recording needs), appends to
// the segment writer and rotates segments; "hls.finalize"
// finishes closed segments in order and hands them to the uploads; "hls.upload" (at most three)
// and "hls.playlist" do the HTTP work.
//
// Rotation: the first sample at or past the current segment's length closes it and opens the next
// segment, which starts with that sample (a fresh encoder, so its first video frame is a key
// frame). The next segment's file and encoder are made ahead, on "hls.prepare", while the current
// one is written, so a rotation is a swap; only when that is not done yet (a machine too busy to
// open an encoder within a segment's length) does the rotation wait for it, so that segments keep
// their length.
// Samples that arrive late, timed before the new segment's start, still go to the closed one until
// every kind it carried has reached the new segment (or a short grace has passed); only then is it
// finished, off the sample path, while the new one is being written.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/media/slot_queue.h"
#include "platform/movie_writer.h"
#include "streaming/hls_playlist.h"
#include "streaming/http_transfer.h"
#include "streaming/streaming_diagnostics.h"
#include "streaming/streaming_output.h"
#include "streaming/upload_queue.h"

namespace orvo {

class HLSSegmentManager final : public StreamingOutput {
public:
    struct Options {
        double uploadStallSeconds = 60;    // an upload that makes no progress this long fails
        double playlistDrainSeconds = 2;   // how long a released manager lets a playlist upload finish
        // Real time (the default): a sample that finds no room is dropped. Otherwise the caller
        // waits for room, for offline use where every sample must go in (and for exact tests).
        bool realTime = true;
    };

    // Command task. Creates the queues and threads; touches no file and no network.
    HLSSegmentManager(std::string uploadURL, double segmentDuration, StreamingDiagnostics diagnostics);
    HLSSegmentManager(std::string uploadURL, double segmentDuration, StreamingDiagnostics diagnostics,
                      Options options);
    // Ends whatever is still running (a manager released without stop abandons its uploads).
    ~HLSSegmentManager() override;

    bool isConnected() const override { return isConnected_.load(std::memory_order_relaxed); }
    int64_t bytesStreamed() const override { return bytesStreamed_.load(std::memory_order_relaxed); }
    // Never throws.
    void start() override;
    // Finishes the last segment and waits for every segment upload queued so far (not for the
    // playlist). Idempotent.
    void stop() override;
    void abandon() override;
    void processSampleBuffer(const SampleBuffer& sample, SampleKind kind) override;
    const char* statusMode() const override { return "hls"; }

    double segmentDuration() const { return segmentDuration_; }
    const std::string& uploadURL() const { return uploadURL_; }
    // Finalized segments in finalization order. Any thread.
    std::vector<HLSSegment> segments() const;
    // The playlist for the segments finalized so far. Any thread.
    std::string generateManifest() const;
    // Samples the work queue refused (it was full). Any thread.
    int64_t samplesDropped() const { return samplesDropped_.load(std::memory_order_relaxed); }

    // The folder segment files go to: <user data folder>/org.erb.Orvo/HLS-Segments.
    static std::string segmentsDirectory();

private:
    struct WorkItem {
        SampleKind kind = SampleKind::screen;
        SampleBuffer sample;
        AudioBlockRef ownAudio;  // this slot's copy of an audio block, reused
    };
    // A segment file being written: the writer with its inputs.
    struct OpenSegment {
        std::optional<HLSSegment> segment;  // set once writing started
        std::string path;
        std::shared_ptr<MovieWriter> writer;
        std::shared_ptr<MovieWriterInput> videoInput, audioInput, micInput;
        std::shared_ptr<PixelBufferAdaptor> pixelBufferAdaptor;
        std::optional<CMTime> startTime;  // the session start
        unsigned kindsAppended = 0;       // bit per SampleKind
    };

    void workLoop();
    std::optional<SampleBuffer> takeFrame(const SampleBuffer& sample);
    void processBufferSync(const SampleBuffer& sample, SampleKind kind) ORVO_EXCLUDES(segmentLock_);
    void startNewSegment() ORVO_REQUIRES(segmentLock_);
    void buildSegment(OpenSegment& out, int64_t index, int64_t width, int64_t height);
    void requestPreparation() ORVO_REQUIRES(segmentLock_);
    void prepareSegment(int64_t index, int64_t width, int64_t height) ORVO_EXCLUDES(segmentLock_);
    static void discard(OpenSegment& segment);
    void startSession(OpenSegment& s, CMTime time);
    void append(OpenSegment& s, const SampleBuffer& sample, SampleKind kind);
    void rotate(CMTime boundaryTime) ORVO_REQUIRES(segmentLock_);
    void maybeFinishClosing(CMTime time, SampleKind kind) ORVO_REQUIRES(segmentLock_);
    void printWriterError(const MovieWriter& writer, const char* prefix);

    void handToFinalizer(OpenSegment segment);
    void finalizeLoop();
    void prepareLoop();
    void endPreparation();
    void finalizeSegment(OpenSegment& segment);
    void uploadSegment(const HLSSegment& segment);
    void uploadManifest(const std::string& text);

    const double segmentDuration_;
    const std::string uploadURL_;
    const StreamingDiagnostics diagnostics_;
    const Options options_;

    // Sample hand-off: the capture thread fills slots, the work thread drains them.
    media::SlotQueue<WorkItem> workQueue_;
    std::atomic<int> queuedFrames_{0};
    std::unique_ptr<PixelBufferPool> framePool_;  // work thread only
    std::thread workThread_;

    // Writer state, changed by the work thread (and by stop once that thread has ended).
    mutable Mutex segmentLock_;
    OpenSegment current_ ORVO_GUARDED_BY(segmentLock_);
    std::optional<OpenSegment> closing_ ORVO_GUARDED_BY(segmentLock_);
    unsigned closingKindsPast_ ORVO_GUARDED_BY(segmentLock_) = 0;
    int64_t segmentIndex_ ORVO_GUARDED_BY(segmentLock_) = 0;
    int64_t videoWidth_ ORVO_GUARDED_BY(segmentLock_) = 0;
    int64_t videoHeight_ ORVO_GUARDED_BY(segmentLock_) = 0;
    bool firstFrameReceived_ ORVO_GUARDED_BY(segmentLock_) = false;
    // The next segment, made ahead of its rotation.
    enum class Preparation { none, pending, ready, failed };
    Preparation preparation_ ORVO_GUARDED_BY(segmentLock_) = Preparation::none;
    std::optional<OpenSegment> prepared_ ORVO_GUARDED_BY(segmentLock_);
    std::condition_variable_any preparedCv_;  // with segmentLock_: preparation_ left pending
    bool stopping_ ORVO_GUARDED_BY(segmentLock_) = false;
    bool initSegmentCreated_ ORVO_GUARDED_BY(segmentLock_) = false;

    // Finalization, in the order segments were closed.
    Mutex finalizeMutex_;
    std::condition_variable_any finalizeCv_;
    std::deque<OpenSegment> toFinalize_ ORVO_GUARDED_BY(finalizeMutex_);
    bool finalizeClosing_ ORVO_GUARDED_BY(finalizeMutex_) = false;
    std::thread finalizeThread_;

    // Making the next segment ahead. A thread of its own: finishing a segment can take seconds
    // on a busy machine, and the next rotation must not wait for that.
    struct PrepareRequest {
        int64_t index, width, height;
    };
    Mutex prepareMutex_;
    std::condition_variable_any prepareCv_;
    std::optional<PrepareRequest> prepareRequest_ ORVO_GUARDED_BY(prepareMutex_);
    bool prepareClosing_ ORVO_GUARDED_BY(prepareMutex_) = false;
    std::thread prepareThread_;

    mutable Mutex segmentsLock_;
    std::vector<HLSSegment> segments_ ORVO_GUARDED_BY(segmentsLock_);

    UploadQueue uploadQueue_{3};
    BackgroundPuts playlistUploads_;

    std::atomic<bool> isConnected_{true};
    std::atomic<int64_t> bytesStreamed_{0};
    std::atomic<int64_t> samplesDropped_{0};
    Mutex stopMutex_;  // one stop at a time
    bool stopped_ ORVO_GUARDED_BY(stopMutex_) = false;
};

}  // namespace orvo
