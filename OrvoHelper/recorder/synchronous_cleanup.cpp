// Shutdown: the recording (if any) torn down with bounded waits and its file finished within the
// shutdown's deadline, then what outlives recordings: the outline and the compositing resources.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include "camera/camera_overlay.h"
#include "catalog/window_outline.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"

namespace orvo {

void ScreenRecorder::synchronousCleanup() {
    const Logger& log = recorderLog();
    log.info("synchronousCleanup: Starting cleanup...");

    const TeardownPlan plan = TeardownPlan::forShutdown();
    if (std::shared_ptr<Recording> session = currentSession())
        session->end(plan);
    else
        Recording::endWithoutSession(*microphone_, plan);
    // A camera a command started while no recording was running.
    if (std::shared_ptr<CameraOverlay> idle = idleCamera_->takeOverlay()) idle->stopCapture();

    log.info("synchronousCleanup: Hiding window outline...");
    std::shared_ptr<WindowOutlineOverlay> outline;
    {
        MutexLock lock(outlineLock_);
        outline = std::move(windowOutline_);
    }
    if (outline) outline->hideOutline();

    log.info("synchronousCleanup: Releasing GPU resources...");
    // The compositor belongs to the recording: its masks were let go by the teardown, its output
    // pool goes with the recording below.

    becomeIdle();
    log.info("synchronousCleanup: Cleanup complete");
}

}  // namespace orvo
