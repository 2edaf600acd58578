#pragma once
// The camera of one recording, or of the recorder while no recording runs: the overlay and the
// bubble's request, which the compositor reads on every frame as one published snapshot, and the
// identifier "camera-status" reports. Camera commands change it while frames flow.
//
// A closed slot takes no change: the recording's teardown closes its slot, and the recorder
// closes its idle slot while a recording runs, so a camera command that finishes late is told so
// and stops its own camera instead of leaving one running that nobody will stop.
#include <functional>
#include <memory>

#include "camera/camera_bubble_settings.h"
#include "orvo/thread_annotations.h"

namespace orvo {

class CameraSlot {
public:
    // The sample path: a pointer copy under a brief lock; never allocates.
    std::shared_ptr<const CameraBubbleState> snapshot() const { return settings_.snapshot(); }

    // Command threads. Applies `change` to a copy of the state and publishes it; false, with
    // nothing changed or run, when the slot is closed. `change` must not call back into the slot.
    bool update(const std::function<void(CameraBubbleState&)>& change) ORVO_EXCLUDES(lock_);

    // Takes the overlay out (and the identifier with it); the caller stops it. Command threads.
    std::shared_ptr<CameraOverlay> takeOverlay() ORVO_EXCLUDES(lock_);
    // Closes the slot and takes the overlay out; the caller stops it.
    std::shared_ptr<CameraOverlay> close() ORVO_EXCLUDES(lock_);
    void reopen() ORVO_EXCLUDES(lock_);

private:
    Mutex lock_;
    bool closed_ ORVO_GUARDED_BY(lock_) = false;
    CameraBubbleSettings settings_;
};

}  // namespace orvo
