// Pause and resume cut a stretch out of the file; stop tears the recording down and finishes it.
#include <cstdio>

#include "orvo/realtime_audio_mixer.h"
#include "platform/host_clock.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"

namespace orvo {
namespace {

// Pause times are held to 1/600 s on the host clock.
CMTime pauseClockNow() { return CMTime::fromSeconds(hostClockSeconds(), 600); }

}  // namespace

void ScreenRecorder::pauseRecording() {
    CMTime at;
    {
        std::lock_guard lock(stateLock);
        if (!(state == RecorderState::Case::recording || state == RecorderState::Case::streaming)) {
            at = CMTime::invalid();
        } else {
            at = pauseClockNow();
            isPaused = true;
            pausedAt = at;
            state.value = RecorderState::Case::paused;
        }
    }
    if (!at.isValid()) {
        sendResponse(Response::errorResponse("Cannot pause: not recording"));
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "Recording paused at %f", at.seconds());
    recorderLog().info(text);
    sendResponse(Response::withState("status", "paused"));
}

void ScreenRecorder::resumeRecording() {
    std::string logLine;
    {
        std::unique_lock lock(stateLock);
        if (state != RecorderState::Case::paused) {
            lock.unlock();
            sendResponse(Response::errorResponse("Cannot resume: not paused"));
            return;
        }
        if (pausedAt) {
            CMTime length = pauseClockNow() - *pausedAt;
            totalPausedDuration = totalPausedDuration + length;
            char text[96];
            std::snprintf(text, sizeof text, "Resumed after %fs pause, total paused: %fs", length.seconds(),
                          totalPausedDuration.seconds());
            logLine = text;
        }
        isPaused = false;
        pausedAt.reset();
        state.value = streamers.empty() ? RecorderState::Case::recording : RecorderState::Case::streaming;
    }
    if (!logLine.empty()) recorderLog().info(logLine);
    sendResponse(Response::withState("status", "resumed"));
}

void ScreenRecorder::stopStreamAwaited(const std::shared_ptr<CaptureStream>& s, const char* errorPrefix) {
    auto err = awaitCompletion<std::optional<std::string>>(
        [&](std::function<void(std::optional<std::string>)> done) { s->stopCapture(std::move(done)); });
    if (err) recorderLog().error(errorPrefix + *err);
}

void ScreenRecorder::stopRecording() {
    {
        std::lock_guard lock(stateLock);
        if (!(state == RecorderState::Case::recording || state == RecorderState::Case::paused ||
              state == RecorderState::Case::streaming))
            throw RecorderError(RecorderErrorCode::notRecording);
        state.value = RecorderState::Case::stopping;
        isPaused = false;
        pausedAt.reset();
        totalPausedDuration = CMTime::zero();
    }
    stopLevelMonitoring();

    streamers.clear();  // live streamers arrive with streaming; nothing to stop yet

    if (stream) stopStreamAwaited(stream, "stopCapture failed (stream may already be stopped): ");
    if (audioStream) stopStreamAwaited(audioStream, "audioStream stopCapture failed: ");

    std::shared_ptr<RealtimeAudioMixer> mixer;
    std::shared_ptr<MovieWriter> writer;
    {
        std::lock_guard lock(sampleLock_);
        stream.reset();
        streamOutput.reset();
        audioStream.reset();
        audioStreamOutput.reset();
        mixer = audioMixer;
        writer = assetWriter;
    }
    std::optional<RealtimeAudioMixer::Stats> stats;
    if (mixer) stats = mixer->currentStats();

    stopMicrophoneCapture(true);
    // Camera overlay and its mask cache arrive with the camera.

    {
        std::lock_guard lock(sampleLock_);
        if (videoInput) videoInput->markAsFinished();
        if (audioInput) audioInput->markAsFinished();
    }
    if (stats) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Mic mix: delay %lldms, underruns %lld, resyncs %lld; echo cancellation: echo delay %lldms, "
                      "ERLE %.1fdB",
                      (long long)stats->micDelayMs, (long long)stats->underruns, (long long)stats->resyncs,
                      (long long)stats->echoDelayMs, stats->erleDb);
        sendResponse(Response::debug(text));
    }
    if (mixer) mixer->reset();

    if (writer)
        awaitCompletion<bool>([&](std::function<void(bool)> done) { writer->finishWriting([done] { done(true); }); });

    {
        std::lock_guard lock(stateLock);
        state = RecorderState::idle();
    }
    {
        std::lock_guard lock(sampleLock_);
        frameCount = 0;
        audioCallbackCount = 0;
        micCallbackCount = 0;
        audioOnly = false;
        startTime.reset();
        assetWriter.reset();
        videoInput.reset();
        audioInput.reset();
        pixelBufferAdaptor.reset();
    }
    Response r = Response::withState("status", "stopped");
    if (outputURL) r.file = *outputURL;
    sendResponse(r);
}

}  // namespace orvo
