#pragma once
// The camera state the screen sample path reads on every frame while commands change it: the
// overlay, the two flags and the bubble's corner and size. Commands publish it as one immutable
// snapshot, so a frame never sees half a change (a new overlay with the old flags) and the sample
// path never takes the commands' lock.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

    // The sample path: an atomic load, no allocation. The snapshot may outlive a later change; an
    // overlay is stopped before a command drops it, so a snapshot holding the last reference only
    // frees memory when it goes.
    std::shared_ptr<const CameraBubbleState> snapshot() const { return current_.load(std::memory_order_acquire); }

    // Commands: applies `change` to a copy of the current state and publishes the copy. Writers
    // are serialised; `change` must not call back into this object.
    void update(const std::function<void(CameraBubbleState&)>& change) {
        std::lock_guard lock(writers_);
        auto next = std::make_shared<CameraBubbleState>(*current_.load(std::memory_order_relaxed));
        change(*next);
        current_.store(std::move(next), std::memory_order_release);
    }

private:
    std::atomic<std::shared_ptr<const CameraBubbleState>> current_;
    std::mutex writers_;
};

}  // namespace orvo
