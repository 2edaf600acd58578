// Shutdown: the recording (if any) torn down with bounded waits and its file finished within the
// shutdown's deadline, then what outlives recordings: the outline and the compositing resources.
#include "catalog/window_outline.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"

namespace orvo {

void ScreenRecorder::synchronousCleanup() {
    const Logger& log = recorderLog();
    log.info("synchronousCleanup: Starting cleanup...");

    teardown(currentSession(), TeardownPlan::forShutdown());

    log.info("synchronousCleanup: Hiding window outline...");
    std::shared_ptr<WindowOutlineOverlay> outline;
    {
        MutexLock lock(outlineLock_);
        outline = std::move(windowOutline_);
    }
    if (outline) outline->hideOutline();

    log.info("synchronousCleanup: Releasing GPU resources...");
    // Wiring point of the camera compositor: its filters, mask cache and composite buffer pool
    // are released here.

    becomeIdle();
    log.info("synchronousCleanup: Cleanup complete");
}

}  // namespace orvo
