// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include "recorder/screen_recorder.h"

#include "audio/microphone_capture.h"
#include "catalog/device_lists.h"
#include "catalog/thumbnails.h"
#include "catalog/window_outline.h"
#include "platform/log.h"
#include "protocol/parent_texts.h"

namespace orvo {

// Keeps the recorder's state and its current session behind one lock and hands out copies of both,
// so starting or stopping level reports happens after the lock is released. The services lent to a
// session refer to this object's own members, and a stream failure travels back through them as a
// posted task that runs the ordinary stop. Going idle resets state, session and pause bookkeeping
// together. The catalog calls keep nothing and pass straight to the free functions of the same
// names.
ScreenRecorder::ScreenRecorder(RecorderServices services)
    : platform_(std::move(services.platform)),
      sink_(std::move(services.sink)),
      executor_(services.executor),
      makeWriter_(std::move(services.makeWriter)) {
    Platform* platform = platform_.get();
    // The device lister captures the bare platform pointer; platform_ is declared before
    // microphone_, so it is released after it.
    microphone_ = std::make_shared<MicrophoneCapture>(platform_->audio(), *sink_, executor_,
                                                      [platform] { return orvo::listAudioDevices(*platform); });
}

// weak_from_this() has expired by now, so a stream failure during this cleanup finds no recorder
// and posts nothing.
ScreenRecorder::~ScreenRecorder() { synchronousCleanup(); }

RecorderState ScreenRecorder::currentState() const {
    MutexLock lock(stateLock_);
    return state_;
}

// The shared copy keeps the session alive for the caller even if becomeIdle() drops it meanwhile.
std::shared_ptr<Recording> ScreenRecorder::currentSession() const {
    MutexLock lock(stateLock_);
    return session_;
}

SessionServices ScreenRecorder::sessionServices() {
    // Empty unless a shared_ptr owns the recorder; stream failures would then be ignored.
    std::weak_ptr<ScreenRecorder> weak = weak_from_this();
    return SessionServices{*sink_,         executor_,   *microphone_,
                           audioAnalyzer_, isSystemAudioEnabled_, makeWriter_,
                           [weak](const Recording& session) {
                               if (auto self = weak.lock()) self->stopAfterStreamFailure(session);
                           }};
}

void ScreenRecorder::stopAfterStreamFailure(const Recording& failed) {
    // The stop runs as its own task: this is a capture thread, which the stop waits for.
    std::weak_ptr<ScreenRecorder> weak = weak_from_this();
    // Only compared in the task, never dereferenced, since the session may be gone by then.
    const Recording* which = &failed;
    executor_.post([weak, which] {
        auto self = weak.lock();
        if (!self || self->currentSession().get() != which) return;  // ended meanwhile
        try {
            self->stopRecording();
        } catch (const std::exception&) {
        }
    }, "orvo.streamfail");
}

void ScreenRecorder::becomeIdle() {
    // Open before camera commands are sent to it.
    idleCamera_->reopen();
    MutexLock lock(stateLock_);
    state_ = RecorderState::idle();
    // If this is the last reference, ~Recording runs here with stateLock_ held and cancels the
    // level timer.
    session_.reset();
    pausedAt_.reset();
    totalPausedDuration_ = CMTime::zero();
}

bool ScreenRecorder::rejectCameraIfAudioOnly() {
    {
        MutexLock lock(stateLock_);
        // A paused audio-only recording rejects camera commands too; one whose state is still idle
        // does not.
        if (!session_ || !session_->audioOnly() || state_ == RecorderState::Case::idle) return false;
    }
    recorderLog().info("Ignoring camera command during audio-only recording");
    Response r;
    r.type = parent::kCameraStatus;
    r.enabled = false;
    sendResponse(r);
    return true;
}

std::shared_ptr<WindowOutlineOverlay> ScreenRecorder::getWindowOutline() {
    MutexLock lock(outlineLock_);
    if (!windowOutline_) windowOutline_ = std::make_shared<WindowOutlineOverlay>();
    return windowOutline_;
}

std::vector<DisplayInfo> ScreenRecorder::listDisplays() { return orvo::listDisplays(*platform_); }
std::vector<WindowInfo> ScreenRecorder::listWindows() { return orvo::listWindows(*platform_); }
std::vector<AudioDeviceInfo> ScreenRecorder::listAudioDevices() { return orvo::listAudioDevices(*platform_); }
std::vector<VideoDeviceInfo> ScreenRecorder::listCameraDevices() { return orvo::listCameraDevices(*platform_); }
std::string ScreenRecorder::generateDisplayThumbnail(uint32_t displayID, int64_t width) {
    return orvo::generateDisplayThumbnail(*platform_, displayID, width);
}
std::string ScreenRecorder::generateWindowThumbnail(uint32_t windowID, int64_t width) {
    return orvo::generateWindowThumbnail(*platform_, windowID, width);
}

void ScreenRecorder::startLevelMonitoring() {
    if (auto session = currentSession()) session->startLevelMonitoring();
}

void ScreenRecorder::stopLevelMonitoring() {
    // The timer is joined without stateLock_ held; with no session there is nothing to stop.
    if (auto session = currentSession()) session->stopLevelMonitoring();
}

}  // namespace orvo
