#pragma once
// One recording session: everything it uses, from the start that builds it to the end that
// tears it down. The capture streams and their outputs, the movie writer with its inputs, the
// sample routing with its counters and mixing scratch, the level timer, the camera overlay and
// the live streamers. The microphone and the mixer are the recorder's
// (audio/microphone_capture.h): the session borrows them and gives them back at its end.
//
// Life: start builds a session in a local (setupWriter, setCapture, ...) and opens its gate with
// the state change that publishes it; only then does startCapture() start the streams. end(plan)
// closes the gate first, then runs the one ordered teardown (recorder/teardown.cpp).
//
// The gate: samples come straight from the stream outputs (recorder/stream_output.h). Whether the
// session takes them, and whether it is paused with what pause total, are atomics read on the
// sample path without a lock; the recorder only sets them (open, pause, resume), under its state
// lock, so they change in step with its state.
//
// Locks: the video lane and the audio lane each serialise their own samples and guard what only
// they touch (their writer input), so screen frames and audio never wait for each other; the
// first sample takes sessionStartLock_ to start the writer's session exactly once, and it guards
// the writer; captureLock_ orders a stream's start before its stop; streamersLock_ guards the
// streamer list while it can still change (before the gate opens). Only setupWriter nests locks:
// video lane, audio lane, session start, in that order. The camera (overlay and request, which
// the camera commands change while frames flow) is read by the video lane as one published
// snapshot (recorder/camera_slot.h). None is held while calling out to the recorder.
//
// Files: recording.cpp (building, capture, stream errors, streamers), sample_routing.cpp (the
// sample path), movie_writer_setup.cpp (the writer), recording_levels.cpp (the level timer),
// teardown.cpp (end and its plans).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera_compositor.h"
#include "orvo/audio_level_analyzer.h"
#include "orvo/thread_annotations.h"
#include "platform/capture_service.h"
#include "platform/executor.h"
#include "platform/media_time.h"
#include "platform/movie_writer.h"
#include "platform/sample_buffer.h"
#include "protocol/response_sink.h"
#include "recorder/camera_slot.h"
#include "recorder/recorder_state.h"

namespace orvo {

class StreamingOutput;  // streaming/
class MicrophoneCapture;

using MovieWriterFactory = std::function<std::shared_ptr<MovieWriter>(const std::string& path, MovieFileType type)>;

class Recording;

// What a session borrows from the recorder, which outlives it.
struct SessionServices {
    ResponseSink& sink;
    Executor& executor;
    MicrophoneCapture& microphone;
    AudioLevelAnalyzer& systemLevels;
    const std::atomic<bool>& systemAudioEnabled;
    MovieWriterFactory makeWriter;
    // The main capture stream failed: the recorder stops this session, if it still runs it.
    // Called on a capture thread; must not wait for the capture.
    std::function<void(const Recording&)> stopAfterStreamFailure;
};

// How the teardown ends a session; stop, a failed start and shutdown differ in limits and texts.
struct TeardownPlan {
    enum class Path { stop, failedStart, shutdown } path;
    std::optional<Duration> captureStopLimit;   // both capture streams together
    std::optional<Duration> streamerStopLimit;  // each streamer
    bool finishWriter;                           // else cancel: the partial file is left as it is
    bool keepMixer;                              // reset and kept for the next recording, else let go
    // The finish gives up here (the file then stays as written so far, playable).
    std::optional<std::chrono::steady_clock::time_point> writerDeadline;
    static TeardownPlan forStop();
    static TeardownPlan forFailedStart();
    static TeardownPlan forShutdown();
};

// The capture service's delegate for the session's streams: a stream error is told apart here.
class Recording : public CaptureStreamDelegate {
public:
    Recording(SessionServices services, bool audioOnly, std::optional<std::string> outputPath);
    // Cancels the level timer; releases what the teardown left.
    ~Recording() override;
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    bool audioOnly() const { return audioOnly_; }
    const std::optional<std::string>& outputPath() const { return outputPath_; }

    // ---- Building: start's command task, before the session is published. ----

    // Replaces the file at the output path, creates the writer with its inputs and starts
    // writing. Raises the file system's or the writer's error, or writerFailed.
    void setupWriter(int64_t width, int64_t height)
        ORVO_EXCLUDES(videoLane_, audioLane_, sessionStartLock_);
    void setCapture(std::shared_ptr<CaptureStream> stream, std::shared_ptr<StreamOutputReceiver> streamOutput,
                    std::shared_ptr<CaptureStream> audioStream, std::shared_ptr<StreamOutputReceiver> audioStreamOutput);
    // The camera overlay and the bubble's request: set by start and by the camera commands, read
    // by the video lane. Any thread.
    CameraSlot& camera() { return camera_; }

    // ---- The gate: the recorder's state changes, under its state lock. Never block. ----

    // Samples are taken from now on (the publication of the session).
    void open() ORVO_EXCLUDES(streamersLock_);
    // While paused nothing is written or streamed; only the system-audio level moves.
    void pause() { paused_.store(true, std::memory_order_release); }
    // `totalPaused` (every pause so far) is taken off the time of every later sample.
    void resume(CMTime totalPaused);
    bool isAccepting() const { return accepting_.load(std::memory_order_acquire); }
    // The state a running session puts the recorder in: with live streamers "streaming".
    RecorderState::Case runningState() const ORVO_EXCLUDES(streamersLock_) {
        MutexLock lock(streamersLock_);
        return streamers_.empty() ? RecorderState::Case::recording : RecorderState::Case::streaming;
    }

    // ---- Running. ----

    // Start's command task, after publication: starts the stream, then the separate audio stream,
    // each blocking until it runs. Raises the first failure; a stream that started is stopped by
    // the teardown.
    void startCapture() ORVO_EXCLUDES(captureLock_);
    // Fires at once, then every 0.1 s: one "level" report each time. Any thread.
    void startLevelMonitoring();
    // Flag, wake, join: no level report is sent after it returns. Any thread but the timer's.
    void stopLevelMonitoring();

    // Capture threads, several at once, straight from the stream outputs; never blocks for long and
    // never allocates once warm. Refused unless the gate is open; while paused only measured.
    void takeSample(const SampleBuffer& sample, SampleKind kind) ORVO_EXCLUDES(videoLane_, audioLane_, sessionStartLock_);
    // The capture service's delegate: a capture thread. The main stream failing is reported and
    // the recording stopped; the separate audio stream (or either stream's system audio) failing
    // is "audio-lost" and the recording goes on. Ignored once the session has ended.
    void streamDidStopWithError(CaptureStream& stream, const std::string& errorDescription) override;
    void streamAudioDidStopWithError(CaptureStream& stream, const std::string& errorDescription) override;
    // A capture thread: that audio is back (the sound server returned).
    void streamAudioDidResume(CaptureStream& stream, const std::string& source) override;
    // Start's command task, before publication: creates and starts the live streamers of `mode`
    // (streaming/streaming_setup.h); their "HLS DEBUG: " lines and "debug" responses go to the
    // sink. Raises what the setup raises; a streamer that started before the failure stays.
    void setupStreaming(const std::string& url, const std::string& mode, std::optional<int64_t> segmentDuration)
        ORVO_EXCLUDES(streamersLock_);

    // ---- The end: stop, a failed start and shutdown. ----

    // Closes the gate (a sample arriving from now on is refused), then tears the session down in
    // one order: level timer, streamers, capture, microphone (given back to the recorder, its
    // mixer reset or let go), camera, lanes, writer. The second call does nothing. The command
    // task that ends the session; blocks up to the plan's limits.
    void end(const TeardownPlan& plan) ORVO_EXCLUDES(captureLock_, videoLane_, audioLane_);
    // After a stop's end: this video recording's writer never got a screen frame, so the file it
    // left held nothing and was removed. Any thread.
    bool endedWithoutVideo() const { return endedWithoutVideo_.load(std::memory_order_acquire); }
    // The end when there is no session: a shutdown with no recording still stops the microphone
    // and lets go of the mixer.
    static void endWithoutSession(MicrophoneCapture& microphone, const TeardownPlan& plan);

    // The retimed copy of a sample (every timing entry shifted), sharing its data; none when the
    // sample has no timing.
    static std::optional<SampleBuffer> offsetAudioTimestamp(const SampleBuffer& sample, CMTime offset);

private:
    // Teardown steps, in end's order.
    void stopStreamers(std::optional<Duration> limitEach) ORVO_EXCLUDES(streamersLock_);
    // Once the file is finished: what the streamers still deliver gets a bounded time (by path),
    // then is cancelled.
    void awaitStreamerDelivery(const TeardownPlan& plan) ORVO_EXCLUDES(streamersLock_);
    // Stops the streams that were started (errors logged with the plan's texts). False when the
    // limit passed first: the stop goes on as an executor task, joined at exit.
    bool stopCapture(const TeardownPlan& plan) ORVO_EXCLUDES(captureLock_);
    // Closes the camera slot, stops the overlay and lets go of it; the compositor's mask cache is
    // emptied. A camera command that finishes later stops its own camera.
    void stopCamera() ORVO_EXCLUDES(videoLane_);
    // Closes both lanes (no sample touches the writer after it) and marks the inputs finished.
    void closeLanes() ORVO_EXCLUDES(videoLane_, audioLane_);
    // Finishes the file (awaited, up to the plan's deadline) or cancels it. At a stop, the file of
    // a video recording whose session never started (no screen frame came) is removed.
    void endWriter(const TeardownPlan& plan) ORVO_EXCLUDES(sessionStartLock_);
    // The stop's end of a video recording that got no screen frame: its empty file goes.
    void discardFileWithoutVideo();
    // The "audio-lost" report, with its log line.
    void reportAudioLost(const std::string& description);
    bool ownsStream(const CaptureStream& stream) const { return stream_.get() == &stream || audioStream_.get() == &stream; }

    bool startSessionIfFirst(const SampleBuffer& sample, SampleKind kind, CMTime totalPaused)
        ORVO_EXCLUDES(sessionStartLock_);
    void routeScreenFrame(const SampleBuffer& sample, CMTime totalPaused) ORVO_EXCLUDES(videoLane_);
    void routeAudio(const SampleBuffer& sample, CMTime totalPaused) ORVO_EXCLUDES(audioLane_);
    // A session-owned block holding a copy of `source`, for mixing or muting in place.
    AudioBlockRef scratchCopy(const AudioBlock& source) ORVO_REQUIRES(audioLane_);
    void feedStreamers(const SampleBuffer& sample, SampleKind kind);
    void sendLevels();
    // The streamer list no longer changes once the gate has opened or the end has begun: from
    // then on it is read without a lock (the sample path, the level timer, the teardown). Tells
    // the compiler so at each such read.
    void streamersFrozen() const ORVO_ASSERT_SHARED_CAPABILITY(streamersLock_) {}
    // Stops each streamer in list order, each within `limitEach`; one that outlives it is told to
    // give up on what it waits for.
    void stopEach(const std::vector<std::shared_ptr<StreamingOutput>>& streamers, std::optional<Duration> limitEach);

    const SessionServices services_;
    const bool audioOnly_;
    const std::optional<std::string> outputPath_;

    // The gate. Set by the recorder under its state lock, read on the sample path.
    std::atomic<bool> accepting_{false};
    std::atomic<bool> paused_{false};
    // The pause total in 1/600 s, the pause clock's tick; written before paused_ clears.
    std::atomic<int64_t> pausedTotalTicks_{0};
    // end() has begun / has returned; stream errors are reported until the session has ended.
    std::atomic<bool> ending_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> endedWithoutVideo_{false};

    // Capture. The pointers are set while building and stay until the session goes.
    std::shared_ptr<CaptureStream> stream_;
    std::shared_ptr<StreamOutputReceiver> streamOutput_;
    std::shared_ptr<CaptureStream> audioStream_;
    std::shared_ptr<StreamOutputReceiver> audioStreamOutput_;
    Mutex captureLock_;
    bool streamStarted_ ORVO_GUARDED_BY(captureLock_) = false;
    bool audioStreamStarted_ ORVO_GUARDED_BY(captureLock_) = false;

    // The first qualifying sample starts the writer's session. The writer is handed over by
    // setupWriter and taken by the end, both under this lock.
    Mutex sessionStartLock_;
    std::optional<CMTime> startTime_ ORVO_GUARDED_BY(sessionStartLock_);
    std::atomic<bool> sessionStarted_{false};
    std::shared_ptr<MovieWriter> assetWriter_ ORVO_GUARDED_BY(sessionStartLock_);

    Mutex videoLane_;
    bool videoClosed_ ORVO_GUARDED_BY(videoLane_) = false;
    int64_t frameCount_ ORVO_GUARDED_BY(videoLane_) = 0;  // screen frames handed to the writer
    std::shared_ptr<MovieWriterInput> videoInput_ ORVO_GUARDED_BY(videoLane_);
    std::shared_ptr<PixelBufferAdaptor> pixelBufferAdaptor_ ORVO_GUARDED_BY(videoLane_);

    Mutex audioLane_;
    bool audioClosed_ ORVO_GUARDED_BY(audioLane_) = false;
    std::shared_ptr<MovieWriterInput> audioInput_ ORVO_GUARDED_BY(audioLane_);
    int64_t audioCallbackCount_ ORVO_GUARDED_BY(audioLane_) = 0;  // system-audio blocks handled
    // Blocks the microphone is mixed into (or silence written to): never the capture's own.
    std::unique_ptr<AudioBlockPool> scratch_ ORVO_GUARDED_BY(audioLane_);
    size_t scratchFrames_ ORVO_GUARDED_BY(audioLane_) = 0;
    uint32_t scratchChannels_ ORVO_GUARDED_BY(audioLane_) = 0;

    // Camera. The overlay is created by start and replaced by the camera commands; the video lane
    // reads a snapshot of it for every frame and draws the bubble with the compositor.
    CameraSlot camera_;
    CameraCompositor compositor_ ORVO_GUARDED_BY(videoLane_);

    // Live streamers, in the order they are fed, stopped and reported. Filled while building (under
    // the lock, against an end that runs meanwhile) and left as they are once the gate opens or
    // the end begins (streamersFrozen_ set under the lock): read without a lock from then on.
    mutable Mutex streamersLock_;
    std::vector<std::shared_ptr<StreamingOutput>> streamers_ ORVO_GUARDED_BY(streamersLock_);
    bool streamersFrozen_ ORVO_GUARDED_BY(streamersLock_) = false;

    Timer levelTimer_;
};

}  // namespace orvo
