#pragma once
// The HLS streamer: cuts the recording's samples into independent MP4 segment files of a fixed
// length (H.264 High/CABAC at 4 Mbit/s, AAC 48 kHz stereo, index at the front) in the user's data
// folder, and publishes each finished segment and the playlist by HTTP PUT.
//
// One encoder pair serves the whole stream (media::SegmentedWriter): a key frame is forced at each
// cut and libavformat's segment muxer starts the next file there, so memory and threads stay
// those of one encoder however long the stream runs.
//
// Threads, owned and joined: the capture thread only leaves the newest frame in a one-frame
// mailbox (a frame it replaces is a dropped frame, counted and logged once per segment) and copies
// audio into a queue of its own; "hls.video" converts and encodes frames; "hls.audio" encodes
// audio, never behind video. Uploads run on a three-wide lane of the process executor, the
// playlist on "hls.playlist".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/executor.h"
#include "platform/media/segmented_writer.h"
#include "platform/media/slot_queue.h"
#include "platform/worker_thread.h"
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
        // Real time (the default): a frame that finds the encoder busy replaces the waiting one,
        // an audio block that finds the queue full is dropped. Otherwise the caller waits, for
        // offline use where every sample must go in (and for exact tests).
        bool realTime = true;
    };

    // Audio blocks the queue holds: the longest the audio encoder may be kept from running
    // (at PulseAudio's 21 ms blocks 10.9 s, at 10 ms blocks 5 s) before a block is lost. The
    // worst wait measured under heavy load was 46 blocks. Allocated up front (4 MiB at 1024
    // stereo frames a block), so the stream's memory is flat from its start.
    static constexpr size_t kAudioQueueBlocks = 512;
    static constexpr size_t kAudioSlotSamples = 1024 * 2;

    // Command task. Creates the threads; touches no file and no network. Uploads run on
    // `executor` (which must outlive the manager).
    HLSSegmentManager(Executor& executor, std::string uploadURL, double segmentDuration,
                      StreamingDiagnostics diagnostics);
    HLSSegmentManager(Executor& executor, std::string uploadURL, double segmentDuration,
                      StreamingDiagnostics diagnostics, Options options);
    // Ends whatever is still running (a manager released without stop abandons its uploads).
    ~HLSSegmentManager() override;

    bool isConnected() const override { return isConnected_.load(std::memory_order_relaxed); }
    int64_t bytesStreamed() const override { return bytesStreamed_.load(std::memory_order_relaxed); }
    // Never throws.
    void start() override;
    // Encodes what was handed over, finishes the last segment and queues its upload and the
    // playlist's. Idempotent.
    void stop() override;
    // Waits for every segment upload and playlist upload queued so far, up to `limit`; then
    // cancels the rest (their files stay) and logs each.
    void awaitDelivery(std::chrono::steady_clock::duration limit) override;
    void abandon() override;
    // Capture threads; never waits (in real time).
    void processSampleBuffer(const SampleBuffer& sample, SampleKind kind) override;
    const char* statusMode() const override { return "hls"; }

    double segmentDuration() const { return segmentDuration_; }
    const std::string& uploadURL() const { return uploadURL_; }
    // Finalized segments in finalization order. Any thread.
    std::vector<HLSSegment> segments() const;
    // The playlist for the segments finalized so far. Any thread.
    std::string generateManifest() const;
    // Frames replaced before the encoder took them, and audio blocks the full queue refused.
    int64_t samplesDropped() const {
        return framesDropped_.load(std::memory_order_relaxed) + audioDropped_.load(std::memory_order_relaxed);
    }
    int64_t framesDropped() const { return framesDropped_.load(std::memory_order_relaxed); }
    // The most audio blocks that ever waited for the encoder.
    size_t audioQueueHighWater() const { return audioHighWater_.load(std::memory_order_relaxed); }

    // The folder segment files go to: <user data folder>/org.erb.Orvo/HLS-Segments.
    static std::string segmentsDirectory();

private:
    struct AudioSlot {
        std::vector<float> samples;  // grows to the largest block seen, then is reused
        size_t frames = 0;
        uint32_t channels = 0;
        bool planar = false;
        CMTime time;
    };
    static AudioSlot emptyAudioSlot() {
        AudioSlot slot;
        slot.samples.resize(kAudioSlotSamples);
        return slot;
    }
    enum class WriterState { waiting, open, failed };

    void videoLoop();
    void audioLoop();
    bool openWriter(int width, int height);  // video thread
    void announceSegment(int64_t index);     // video thread, before the segment's first sample
    void segmentFinished(int64_t index, const std::string& path);
    void uploadSegment(const HLSSegment& segment);
    void uploadManifest(const std::string& text);
    void endThreads(bool drain);

    const double segmentDuration_;
    const std::string uploadURL_;
    const StreamingDiagnostics diagnostics_;
    const Options options_;

    // The stream's time origin: the first screen frame with an image. Set on the capture thread.
    std::atomic<bool> started_{false};
    CMTime startTime_;  // written before started_ is set, read after it is seen

    // The newest frame, waiting for the video thread.
    Mutex videoMutex_;
    std::condition_variable_any videoCv_;
    PixelBufferRef pendingImage_ ORVO_GUARDED_BY(videoMutex_);
    CMTime pendingTime_ ORVO_GUARDED_BY(videoMutex_);
    int missingImages_ ORVO_GUARDED_BY(videoMutex_) = 0;  // first frames without an image, to report
    bool videoClosing_ ORVO_GUARDED_BY(videoMutex_) = false;
    bool videoAbort_ ORVO_GUARDED_BY(videoMutex_) = false;

    media::SlotQueue<AudioSlot> audioQueue_{kAudioQueueBlocks, emptyAudioSlot()};
    std::atomic<size_t> audioQueued_{0};

    // The writer: opened by the video thread on the first frame, used by both threads.
    media::SegmentedWriter writer_;
    Mutex writerMutex_;
    std::condition_variable_any writerCv_;
    WriterState writerState_ ORVO_GUARDED_BY(writerMutex_) = WriterState::waiting;
    std::atomic<double> audioReached_{0};  // seconds of audio handed to the encoder

    WorkerThread videoThread_, audioThread_;

    mutable Mutex segmentsLock_;
    std::vector<HLSSegment> segments_ ORVO_GUARDED_BY(segmentsLock_);

    std::atomic<bool> isConnected_{true};
    std::atomic<int64_t> bytesStreamed_{0};
    std::atomic<int64_t> framesDropped_{0};
    std::atomic<int64_t> segmentFramesDropped_{0};  // since the current segment began
    std::atomic<int64_t> audioDropped_{0};
    std::atomic<size_t> audioHighWater_{0};
    Mutex stopMutex_;  // one stop at a time
    bool stopped_ ORVO_GUARDED_BY(stopMutex_) = false;
    bool threadsEnded_ ORVO_GUARDED_BY(stopMutex_) = false;

    // Last, so they go first: a running upload's completion counts into bytesStreamed_.
    BackgroundPuts playlistUploads_;
    UploadQueue uploadQueue_;
};

}  // namespace orvo
