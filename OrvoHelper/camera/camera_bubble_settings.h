#pragma once
// The camera state the screen sample path reads on every frame while commands change it: the
// overlay, the two flags and the bubble's corner and size. Commands publish it as one immutable
// snapshot, so a frame never sees half a change (a new overlay with the old flags).
//
// The published pointer sits behind a lock held only to copy or swap it (never while a state is
// built or destroyed); libstdc++'s std::atomic<std::shared_ptr> would do the same with a spin bit
// that ThreadSanitizer cannot see.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvo/thread_annotations.h"

namespace orvo {

class CameraOverlay;

struct CameraBubbleState {
    std::shared_ptr<CameraOverlay> overlay;
    bool includeCamera = false;
    bool isCameraEnabled = true;
    std::string position = "bottomRight";
    std::string size = "small";

    // Frames get the bubble only while both flags are set.
    bool composites() const { return includeCamera && isCameraEnabled; }
};

class CameraBubbleSettings {
public:
    CameraBubbleSettings() : current_(std::make_shared<const CameraBubbleState>()) {}

    // The sample path: a pointer copy under the publish lock, no allocation. The snapshot may
    // outlive a later change; an overlay is stopped before a command drops it, so a snapshot
    // holding the last reference only frees memory when it goes.
    std::shared_ptr<const CameraBubbleState> snapshot() const ORVO_EXCLUDES(publish_) {
        MutexLock lock(publish_);
        return current_;
    }

    // Commands: applies `change` to a copy of the current state and publishes the copy. Writers
    // are serialised; `change` must not call back into this object.
    void update(const std::function<void(CameraBubbleState&)>& change) ORVO_EXCLUDES(publish_) {
        MutexLock writers(writers_);
        auto next = std::make_shared<const CameraBubbleState>([&] {
            CameraBubbleState copy = *snapshot();
            change(copy);
            return copy;
        }());
        {
            MutexLock lock(publish_);
            current_.swap(next);
        }
        // The replaced state goes here, outside the lock.
    }

private:
    Mutex writers_;
    mutable Mutex publish_;
    std::shared_ptr<const CameraBubbleState> current_ ORVO_GUARDED_BY(publish_);
};

}  // namespace orvo
