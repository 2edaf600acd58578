// Pause and resume cut a stretch out of the file; stop tears the recording down and finishes it.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include <cstdio>

#include "platform/host_clock.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"
#include "protocol/parent_texts.h"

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
            pausedAt_ = at;
            state_.value = RecorderState::Case::paused;
            session_->pause();
        }
    }
    if (!at.isValid()) {
        sendResponse(Response::errorResponse(parent::kCannotPause));
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "Recording paused at %f", at.seconds());
    recorderLog().info(text);
    sendResponse(Response::withState(parent::kStatus, parent::kPaused));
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
            pausedAt_.reset();
            session_->resume(totalPausedDuration_);
            state_.value = session_->runningState();
        }
    }
    if (refused) {
        sendResponse(Response::errorResponse(parent::kCannotResume));
        return;
    }
    if (!logLine.empty()) recorderLog().info(logLine);
    sendResponse(Response::withState(parent::kStatus, parent::kResumed));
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
        // written before it (the session stays paused until its end closes its gate).
        pausedAt_.reset();
        totalPausedDuration_ = CMTime::zero();
        session = session_;
    }
    session->end(TeardownPlan::forStop());
    becomeIdle();
    Response r = Response::withState(parent::kStatus, parent::kStopped);
    if (session->endedWithoutVideo())
        sendResponse(Response::errorResponse(parent::kNoVideo));  // and no file to name
    else if (session->outputPath())
        r.file = *session->outputPath();
    sendResponse(r);
}

}  // namespace orvo
