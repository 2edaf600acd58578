#include "recorder/recording.h"

#include <algorithm>
#include <chrono>

#include "camera/camera_overlay.h"
#include "platform/log.h"
#include "streaming/streaming_setup.h"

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

Recording::Recording(SessionServices services, bool audioOnly, std::optional<std::string> outputPath)
    : services_(std::move(services)),
      audioOnly_(audioOnly),
      outputPath_(std::move(outputPath)),
      // Its error lines come from the sample path, which must not wait on standard error.
      compositor_(CameraCompositor::kOutputBuffers,
                  [&sink = services_.sink](std::string_view text) {
                      sink.logLater(recorderLog(), LogLevel::error, text);
                  }),
      levelTimer_(services_.executor, "orvo.levelTimer") {}

Recording::~Recording() { levelTimer_.cancel(); }

void Recording::setCapture(std::shared_ptr<CaptureStream> stream, std::shared_ptr<StreamOutputReceiver> streamOutput,
                           std::shared_ptr<CaptureStream> audioStream,
                           std::shared_ptr<StreamOutputReceiver> audioStreamOutput) {
    stream_ = std::move(stream);
    streamOutput_ = std::move(streamOutput);
    audioStream_ = std::move(audioStream);
    audioStreamOutput_ = std::move(audioStreamOutput);
}

void Recording::startCapture() {
    MutexLock lock(captureLock_);
    if (stream_) {
        stream_->startCapture();
        streamStarted_ = true;
    }
    if (audioStream_) {
        audioStream_->startCapture();
        audioStreamStarted_ = true;
    }
}

void Recording::setupStreaming(const std::string& url, const std::string& mode,
                               std::optional<int64_t> segmentDuration) {
    ResponseSink& sink = services_.sink;
    StreamingDiagnostics diagnostics{[&sink](const std::string& line) { sink.printLine(line); },
                                     [&sink](const std::string& text) { sink.send(Response::debug(text)); }};
    orvo::setupStreaming(services_.executor, url, mode, segmentDuration, diagnostics, streamers_);
}

void Recording::stopStreamers(std::optional<Duration> limitEach) {
    // Each one's stop, in list order. A stop that outlives its limit is told to give up on what it
    // waits for (uploads in flight), so its task ends soon; it is joined at exit like any task.
    // The list itself stays until the session goes: a sample already past the state gate may
    // still be handed to a stopped streamer, which ignores it.
    for (const auto& s : streamers_) {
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

void Recording::stopCamera(const TeardownPlan&) {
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
    if (!assetWriter_) return;
    if (!plan.finishWriter) {
        assetWriter_->cancelWriting();
        return;
    }
    // The writer's final status is not examined: "stopped" follows in every case (a failure was
    // reported when it happened).
    Completion<bool> finished;
    auto done = finished.setter();
    assetWriter_->finishWriting([done] { done(true); });
    if (!plan.writerDeadline) {
        finished.wait(services_.executor.stopToken());
        return;
    }
    auto left = std::max(Duration::zero(), Duration(*plan.writerDeadline - std::chrono::steady_clock::now()));
    if (finished.wait(services_.executor.stopToken(), left)) return;
    recorderLog().error("synchronousCleanup: Finishing the movie file timed out; it stays as written so far");
    assetWriter_->cancelWriting();
}

}  // namespace orvo
