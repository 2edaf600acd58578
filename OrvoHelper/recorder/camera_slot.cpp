#include "recorder/camera_slot.h"

#include <utility>

namespace orvo {

bool CameraSlot::update(const std::function<void(CameraBubbleState&)>& change) {
    MutexLock lock(lock_);
    if (closed_) return false;
    settings_.update(change);
    return true;
}

namespace {

std::function<void(CameraBubbleState&)> takingOverlayInto(std::shared_ptr<CameraOverlay>& overlay) {
    return [&overlay](CameraBubbleState& s) {
        overlay = std::exchange(s.overlay, nullptr);
    };
}

}  // namespace

std::shared_ptr<CameraOverlay> CameraSlot::takeOverlay() {
    std::shared_ptr<CameraOverlay> overlay;
    update(takingOverlayInto(overlay));
    return overlay;
}

std::shared_ptr<CameraOverlay> CameraSlot::close() {
    std::shared_ptr<CameraOverlay> overlay;
    MutexLock lock(lock_);
    // Taken and closed in one holding: nothing can be put in between.
    if (!closed_) settings_.update(takingOverlayInto(overlay));
    closed_ = true;
    return overlay;
}

void CameraSlot::reopen() {
    MutexLock lock(lock_);
    closed_ = false;
}

}  // namespace orvo
