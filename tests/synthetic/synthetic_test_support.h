#pragma once
// Shared helpers for the synthetic backend tests: a scene from JSON and condition waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/synthetic/scene.h"
#include "platform/synthetic/synthetic_platform.h"

namespace orvo::synthetic::testing {

// The default scene's displays and devices plus the given top-level keys (a JSON fragment
// without braces, e.g. R"("capture": {"stopHangs": true})").
inline std::shared_ptr<Platform> platformWith(const std::string& extraKeys) {
    std::string text = R"({
      "displays": [{"id": 1, "width": 1920, "height": 1080, "frame": [0, 0, 1920, 1080]}],
      "audioInputs": [
        {"uid": "synthetic-mic-1", "name": "Synthetic Microphone", "deviceID": 100, "default": true},
        {"uid": "synthetic-mic-2", "name": "Synthetic Headset", "deviceID": 101,
         "tone": {"frequency": 500, "amplitude": 0.5}}
      ])";
    if (!extraKeys.empty()) text += ",\n" + extraKeys;
    text += "}";
    return makeSyntheticPlatform(parseScene(text));
}

// A flag-and-counter a callback bumps and a test waits on.
class Signal {
public:
    // Notifies under the lock: a waiter may destroy the signal as soon as it sees the count.
    void bump() {
        std::lock_guard lock(mutex_);
        ++count_;
        cv_.notify_all();
    }
    // True once the count reaches n; false after `seconds` (a guard against hanging, not a timing check).
    bool waitFor(int n, double seconds = 5.0) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace orvo::synthetic::testing
