// The 0.1 s level report of system audio and microphone.
#include <chrono>

#include "recorder/screen_recorder.h"

namespace orvo {

void ScreenRecorder::stopLevelMonitoring() {
    std::lock_guard lock(levelTimerLock_);
    if (levelTimer) levelTimer->cancel();
    levelTimer.reset();
}

void ScreenRecorder::startLevelMonitoring() {
    std::lock_guard lock(levelTimerLock_);
    if (levelTimer) levelTimer->cancel();
    std::weak_ptr<ScreenRecorder> weak = weak_from_this();
    levelTimer = std::make_unique<RepeatingTimer>("orvo.levelTimer", std::chrono::milliseconds(100), [weak] {
        auto self = weak.lock();
        if (!self) return;
        AudioLevels system = self->audioAnalyzer.levels();
        AudioLevels mic = self->micAnalyzer.levels();
        Response r;
        r.type = "level";
        r.rms = system.rms;
        r.peak = system.peak;
        r.micRms = mic.rms;
        r.micPeak = mic.peak;
        // The first streamer's status joins here once live streaming exists.
        self->sendResponse(r);
    });
}

}  // namespace orvo
