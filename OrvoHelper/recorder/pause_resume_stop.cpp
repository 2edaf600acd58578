// Pause and resume cut a stretch out of the file; stop tears the recording down and finishes it.
#include <cstdio>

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
        MutexLock lock(stateLock_);
        if (!(state_ == RecorderState::Case::recording || state_ == RecorderState::Case::streaming)) {
            at = CMTime::invalid();
        } else {
            at = pauseClockNow();
            isPaused_ = true;
            pausedAt_ = at;
            state_.value = RecorderState::Case::paused;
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
    bool refused = false;
    {
        MutexLock lock(stateLock_);
        if (state_ != RecorderState::Case::paused) {
            refused = true;
        } else {
            if (pausedAt_) {
                CMTime length = pauseClockNow() - *pausedAt_;
                totalPausedDuration_ = totalPausedDuration_ + length;
                char text[96];
                std::snprintf(text, sizeof text, "Resumed after %fs pause, total paused: %fs", length.seconds(),
                              totalPausedDuration_.seconds());
                logLine = text;
            }
            isPaused_ = false;
            pausedAt_.reset();
            state_.value = session_ && session_->hasStreamers() ? RecorderState::Case::streaming
                                                                : RecorderState::Case::recording;
        }
    }
    if (refused) {
        sendResponse(Response::errorResponse("Cannot resume: not paused"));
        return;
    }
    if (!logLine.empty()) recorderLog().info(logLine);
    sendResponse(Response::withState("status", "resumed"));
}

void ScreenRecorder::stopRecording() {
    std::shared_ptr<Recording> session;
    {
        MutexLock lock(stateLock_);
        if (!(state_ == RecorderState::Case::recording || state_ == RecorderState::Case::paused ||
              state_ == RecorderState::Case::streaming))
            throw RecorderError(RecorderErrorCode::notRecording);
        state_.value = RecorderState::Case::stopping;
        // A pause still open at stop is not added anywhere: the file ends with the last sample
        // written before it.
        isPaused_ = false;
        pausedAt_.reset();
        totalPausedDuration_ = CMTime::zero();
        session = session_;
    }
    teardown(session, TeardownPlan::forStop());
    becomeIdle();
    Response r = Response::withState("status", "stopped");
    if (session && session->outputPath()) r.file = *session->outputPath();
    sendResponse(r);
}

}  // namespace orvo
