#include <future>
#include <thread>

#include "catalog/window_outline.h"
#include "orvo/realtime_audio_mixer.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"

namespace orvo {

namespace {

// Waits at most `seconds` for the stop; the stop keeps running in the background past that.
bool stopStreamsWithTimeout(std::shared_ptr<CaptureStream> main, std::shared_ptr<CaptureStream> audio,
                            double seconds) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([main, audio, done] {
        auto stopOne = [](const std::shared_ptr<CaptureStream>& s, const char* prefix) {
            if (!s) return;
            auto result = std::make_shared<std::promise<std::optional<std::string>>>();
            auto f = result->get_future();
            s->stopCapture([result](std::optional<std::string> err) { result->set_value(std::move(err)); });
            if (auto err = f.get()) recorderLog().error(std::string(prefix) + *err);
        };
        stopOne(main, "synchronousCleanup: Error stopping stream: ");
        stopOne(audio, "synchronousCleanup: Error stopping audio stream: ");
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

}  // namespace

void ScreenRecorder::synchronousCleanup() {
    const Logger& log = recorderLog();
    log.info("synchronousCleanup: Starting cleanup...");

    log.info("synchronousCleanup: Stopping camera...");
    cameraOverlay.reset();

    if (stream || audioStream) {
        log.info("synchronousCleanup: Stopping screen capture with timeout...");
        if (!stopStreamsWithTimeout(stream, audioStream, 2.0))
            log.error("synchronousCleanup: SCStream stopCapture timed out after 2s");
        std::lock_guard lock(sampleLock_);
        stream.reset();
        streamOutput.reset();
        audioStream.reset();
        audioStreamOutput.reset();
    }

    stopLevelMonitoring();

    log.info("synchronousCleanup: Stopping mic engine...");
    stopMicrophoneCapture(true);

    log.info("synchronousCleanup: Canceling asset writer...");
    std::shared_ptr<MovieWriter> writer;
    std::shared_ptr<RealtimeAudioMixer> mixer;
    {
        std::lock_guard lock(sampleLock_);
        writer = std::move(assetWriter);
        videoInput.reset();
        audioInput.reset();
        mixer = std::move(audioMixer);
        pixelBufferAdaptor.reset();
    }
    if (writer) writer->cancelWriting();
    if (mixer) mixer->reset();

    log.info("synchronousCleanup: Stopping streamers...");
    streamers.clear();

    log.info("synchronousCleanup: Hiding window outline...");
    if (windowOutline) windowOutline->hideOutline();
    windowOutline.reset();

    log.info("synchronousCleanup: Releasing GPU resources...");

    {
        std::lock_guard lock(stateLock);
        state = RecorderState::idle();
    }
    {
        std::lock_guard lock(sampleLock_);
        startTime.reset();
        frameCount = 0;
        audioOnly = false;
    }
    {
        std::lock_guard lock(stateLock);
        isPaused = false;
        pausedAt.reset();
        totalPausedDuration = CMTime::zero();
    }
    log.info("synchronousCleanup: Cleanup complete");
}

}  // namespace orvo
