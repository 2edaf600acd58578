// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include "recorder/recording.h"

#include <algorithm>
#include <chrono>

#include "camera/camera_overlay.h"
#include "platform/log.h"
#include "streaming/streaming_output.h"
#include "streaming/streaming_setup.h"
#include "protocol/parent_texts.h"

namespace orvo {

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
    // Built outside the lock (a streamer's start may wait for its peer), then handed over; a
    // streamer that started before a failure is handed over too, for the end to stop.
    std::vector<std::shared_ptr<StreamingOutput>> started;
    auto handOver = [this, &started] {
        std::vector<std::shared_ptr<StreamingOutput>> late;
        {
            MutexLock lock(streamersLock_);
            if (streamersFrozen_) late = std::move(started);  // the end has begun: nobody would stop them
            else streamers_.insert(streamers_.end(), started.begin(), started.end());
        }
        stopEach(late, std::chrono::seconds(1));  // as a shutdown bounds each streamer's stop
    };
    try {
        orvo::setupStreaming(services_.executor, url, mode, segmentDuration, diagnostics, started);
    } catch (...) {
        handOver();
        throw;
    }
    handOver();
}

void Recording::streamDidStopWithError(CaptureStream& stopped, const std::string& description) {
    // A stream of a session that has ended, or of no session of ours.
    if (ended_.load(std::memory_order_acquire) || !ownsStream(stopped)) return;
    if (&stopped != stream_.get()) {
        reportAudioLost(description);
        return;
    }
    recorderLog().error("Stream stopped with error: " + description);
    services_.sink.send(Response::errorResponse(description));
    services_.stopAfterStreamFailure(*this);
}

void Recording::streamAudioDidStopWithError(CaptureStream& stopped, const std::string& description) {
    if (ended_.load(std::memory_order_acquire) || !ownsStream(stopped)) return;
    // The audio of an audio-only recording is all of it.
    if (audioOnly_ && &stopped == stream_.get()) return streamDidStopWithError(stopped, description);
    reportAudioLost(description);
}

void Recording::streamAudioDidResume(CaptureStream& stream, const std::string& source) {
    if (ended_.load(std::memory_order_acquire) || !ownsStream(stream)) return;
    recorderLog().info("Audio stream resumed from " + source);
    services_.sink.send(Response::debug("System audio capture resumed"));
}

void Recording::reportAudioLost(const std::string& description) {
    recorderLog().error("Audio stream stopped with error: " + description);
    services_.sink.send(Response::withState(parent::kAudioLost, parent::kAudioInterruptedPrefix + description));
}

}  // namespace orvo
