// The one end of a recording, shared by stop, a failed start and shutdown; they differ only in
// the plan's limits, texts and what becomes of the writer and the mixer.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "audio/microphone_capture.h"
#include "camera/camera_overlay.h"
#include "orvo/realtime_audio_mixer.h"
#include "platform/log.h"
#include "recorder/recording.h"
#include "streaming/streaming_output.h"

namespace orvo {
namespace {

constexpr auto kShutdownCaptureStopLimit = std::chrono::seconds(2);
constexpr auto kShutdownStreamerStopLimit = std::chrono::seconds(1);
// What the streamers' last uploads may take once the file is finished: plenty for a healthy
// server, and a server that never answers cannot hold "stopped" longer.
constexpr auto kStreamerDeliveryLimit = std::chrono::seconds(10);
// From the start of a shutdown, what finishing the file may take: the exit follows before the
// 3-second watchdog. What does not fit (the rewrite of a long recording) is left undone and the
// fragmented file stays.
constexpr auto kShutdownWriterDeadline = std::chrono::milliseconds(2400);

// Stops one stream and waits for its completion (or `stop`); the error text, if any.
std::optional<std::string> stopStream(CaptureStream& stream, std::stop_token stop) {
    Completion<std::optional<std::string>> done;
    stream.stopCapture(done.setter());
    return done.wait(stop).value_or(std::nullopt);
}

void sendMixStats(ResponseSink& sink, const RealtimeAudioMixer::Stats& stats) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "Mic mix: delay %lldms, underruns %lld, resyncs %lld; echo cancellation: echo delay %lldms, "
                  "ERLE %.1fdB",
                  (long long)stats.micDelayMs, (long long)stats.underruns, (long long)stats.resyncs,
                  (long long)stats.echoDelayMs, stats.erleDb);
    sink.send(Response::debug(text));
}

}  // namespace

TeardownPlan TeardownPlan::forStop() {
    return TeardownPlan{Path::stop, std::nullopt, std::nullopt, /*finishWriter=*/true, /*keepMixer=*/true, std::nullopt};
}

TeardownPlan TeardownPlan::forFailedStart() {
    return TeardownPlan{Path::failedStart, std::nullopt, kShutdownStreamerStopLimit, false, false, std::nullopt};
}

TeardownPlan TeardownPlan::forShutdown() {
    // The file of a recording still running is finished, not abandoned: the user keeps it.
    return TeardownPlan{Path::shutdown, kShutdownCaptureStopLimit, kShutdownStreamerStopLimit, true, false,
                        std::chrono::steady_clock::now() + kShutdownWriterDeadline};
}

void Recording::end(const TeardownPlan& plan) {
    // 0. The gate: every sample from now on is refused here, before any lane is reached.
    accepting_.store(false, std::memory_order_release);
    if (ending_.exchange(true)) return;
    const bool shutdown = plan.path == TeardownPlan::Path::shutdown;
    const Logger& log = recorderLog();

    // 1. No level report after this.
    stopLevelMonitoring();
    // 2. Live streamers, each awaited in list order.
    if (shutdown) log.info("synchronousCleanup: Stopping streamers...");
    stopStreamers(plan.streamerStopLimit);
    // 3. Capture: no sample arrives once the streams have stopped.
    stopCapture(plan);
    // 4-5, 8. The microphone, given back (statistics read before it stops; reported after the lanes
    // close, below).
    std::optional<RealtimeAudioMixer::Stats> stats;
    std::shared_ptr<RealtimeAudioMixer> mixer = services_.microphone.mixer();
    if (plan.path == TeardownPlan::Path::stop && mixer) stats = mixer->currentStats();
    if (shutdown) log.info("synchronousCleanup: Stopping mic engine...");
    services_.microphone.stop(true);
    // 6. Camera.
    if (shutdown) log.info("synchronousCleanup: Stopping camera...");
    stopCamera();
    // 7. Nothing reaches the writer after this.
    closeLanes();
    // 8. Report and reset the mixer; only a stop keeps it for the next recording.
    if (stats) sendMixStats(services_.sink, *stats);
    services_.microphone.releaseMixer(plan.keepMixer);
    // 9. The file: finished at stop and shutdown (within the shutdown's deadline), abandoned
    // after a failed start.
    if (shutdown) log.info("synchronousCleanup: Finishing asset writer...");
    endWriter(plan);
    // 10. What the streamers still upload, within a bound: a remote peer never holds the stop.
    awaitStreamerDelivery(plan);
    ended_.store(true, std::memory_order_release);
}

void Recording::endWithoutSession(MicrophoneCapture& microphone, const TeardownPlan& plan) {
    // end()'s steps and lines, with nothing to stop but the microphone.
    const bool shutdown = plan.path == TeardownPlan::Path::shutdown;
    const Logger& log = recorderLog();
    if (shutdown) log.info("synchronousCleanup: Stopping streamers...");
    if (shutdown) log.info("synchronousCleanup: Stopping mic engine...");
    microphone.stop(true);
    if (shutdown) log.info("synchronousCleanup: Stopping camera...");
    if (!plan.keepMixer) microphone.releaseMixer(false);
    if (shutdown) log.info("synchronousCleanup: Finishing asset writer...");
}

void Recording::stopStreamers(std::optional<Duration> limitEach) {
    // The list stops changing here (a start still building hands its streamers over to be
    // stopped at once). It stays until the session goes: a sample already past the state gate may
    // still be handed to a stopped streamer, which ignores it.
    {
        MutexLock lock(streamersLock_);
        streamersFrozen_ = true;
    }
    streamersFrozen();
    stopEach(streamers_, limitEach);
}

void Recording::stopEach(const std::vector<std::shared_ptr<StreamingOutput>>& streamers,
                         std::optional<Duration> limitEach) {
    // Each one's stop, in list order. A stop that outlives its limit is told to give up on what it
    // waits for (uploads in flight), so its task ends soon; it is joined at exit like any task.
    for (const auto& s : streamers) {
        if (!runWithin(services_.executor, limitEach, [s](std::stop_token) { s->stop(); })) s->abandon();
    }
}

void Recording::awaitStreamerDelivery(const TeardownPlan& plan) {
    using Clock = std::chrono::steady_clock;
    Duration limit = Duration::zero();  // a failed start: cancel at once
    if (plan.path == TeardownPlan::Path::stop) limit = kStreamerDeliveryLimit;
    else if (plan.path == TeardownPlan::Path::shutdown && plan.writerDeadline)
        limit = std::clamp<Duration>(*plan.writerDeadline - Clock::now(), Duration::zero(), kShutdownStreamerStopLimit);
    const auto deadline = Clock::now() + limit;
    streamersFrozen();  // since stopStreamers
    for (const auto& s : streamers_) s->awaitDelivery(std::max<Duration>(deadline - Clock::now(), Duration::zero()));
}

bool Recording::stopCapture(const TeardownPlan& plan) {
    MutexLock lock(captureLock_);
    std::shared_ptr<CaptureStream> main = streamStarted_ ? stream_ : nullptr;
    std::shared_ptr<CaptureStream> audio = audioStreamStarted_ ? audioStream_ : nullptr;
    streamStarted_ = audioStreamStarted_ = false;
    if (!main && !audio) return true;

    const Logger& log = recorderLog();
    const char* mainPrefix = nullptr;
    const char* audioPrefix = nullptr;
    switch (plan.path) {
        case TeardownPlan::Path::stop:
            mainPrefix = "stopCapture failed (stream may already be stopped): ";
            audioPrefix = "audioStream stopCapture failed: ";
            break;
        case TeardownPlan::Path::shutdown:
            log.info("synchronousCleanup: Stopping screen capture with timeout...");
            mainPrefix = "synchronousCleanup: Error stopping stream: ";
            audioPrefix = "synchronousCleanup: Error stopping audio stream: ";
            break;
        case TeardownPlan::Path::failedStart:
            break;  // the start's own error is what counts
    }
    auto stopBoth = [main, audio, mainPrefix, audioPrefix](std::stop_token stop) {
        if (main)
            if (auto err = stopStream(*main, stop); err && mainPrefix) recorderLog().error(mainPrefix + *err);
        if (audio)
            if (auto err = stopStream(*audio, stop); err && audioPrefix) recorderLog().error(audioPrefix + *err);
    };
    if (!plan.captureStopLimit) {
        stopBoth(services_.executor.stopToken());
        return true;
    }
    if (runWithin(services_.executor, plan.captureStopLimit, stopBoth, "orvo.capstop")) return true;
    log.error("synchronousCleanup: SCStream stopCapture timed out after 2s");
    return false;
}

void Recording::stopCamera() {
    // Stopped before it is let go: the last reference may be a snapshot the video lane holds,
    // and that lane must not wait for the camera's delivery thread.
    if (std::shared_ptr<CameraOverlay> overlay = camera_.close()) overlay->stopCapture();
    MutexLock lane(videoLane_);
    compositor_.clearMaskCache();
}

void Recording::closeLanes() {
    {
        MutexLock lock(videoLane_);
        videoClosed_ = true;
        if (videoInput_) videoInput_->markAsFinished();
    }
    MutexLock lock(audioLane_);
    audioClosed_ = true;
    if (audioInput_) audioInput_->markAsFinished();
}

void Recording::endWriter(const TeardownPlan& plan) {
    std::shared_ptr<MovieWriter> writer;
    {
        MutexLock lock(sessionStartLock_);
        writer = assetWriter_;
    }
    if (!writer) return;
    if (!plan.finishWriter) {
        writer->cancelWriting();
        return;
    }
    // The writer's final status is not examined: "stopped" follows in every case (a failure was
    // reported when it happened).
    Completion<bool> finished;
    auto done = finished.setter();
    writer->finishWriting([done] { done(true); });
    if (!plan.writerDeadline) {
        if (finished.wait(services_.executor.stopToken()) && plan.path == TeardownPlan::Path::stop && !audioOnly_ &&
            !sessionStarted_.load(std::memory_order_acquire))
            discardFileWithoutVideo();
        return;
    }
    auto left = std::max(Duration::zero(), Duration(*plan.writerDeadline - std::chrono::steady_clock::now()));
    if (finished.wait(services_.executor.stopToken(), left)) return;
    recorderLog().error("synchronousCleanup: Finishing the movie file timed out; it stays as written so far");
    writer->cancelWriting();
}

void Recording::discardFileWithoutVideo() {
    // No screen frame started the session, and audio before the first frame is not written: the
    // finished file holds no sample, only an empty header no player opens. Passing it off as the
    // recording would hide that nothing was recorded.
    endedWithoutVideo_.store(true, std::memory_order_release);
    if (!outputPath_) return;
    const std::string& path = *outputPath_;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (std::remove(path.c_str()) == 0)
        recorderLog().error("No screen frame arrived: the empty movie file was removed: " + path);
    else
        recorderLog().error("No screen frame arrived; the empty movie file could not be removed: " + path + ": " +
                            std::strerror(errno));
}

}  // namespace orvo
