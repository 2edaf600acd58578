#pragma once
// The audio inputs of the scene as they change under the scripted events: which are plugged in,
// which is the default, and which running microphone engines a change affects.
// Thread-safe: lists are read from command threads while the event thread changes them.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/audio_services.h"
#include "platform/synthetic/scene.h"

namespace orvo::synthetic {

// A running engine's hold on an input. Implemented by the engine.
class InputBinding {
public:
    virtual ~InputBinding() = default;
    // The bound input vanished or, for an engine following the default, the default changed.
    // Called once per attachment on the event thread, with no device lock held.
    virtual void inputConfigurationChanged() = 0;
};

// What an engine records from.
struct ResolvedInput {
    std::string uid;
    uint32_t deviceID = 0;
    AudioFormat format;
    ToneSpec tone;
};

class SyntheticDevices : public std::enable_shared_from_this<SyntheticDevices> {
public:
    SyntheticDevices(const std::vector<SceneDevice>& inputs, const MicrophoneScript& microphone,
                     std::vector<DeviceEvent> events);
    ~SyntheticDevices();
    SyntheticDevices(const SyntheticDevices&) = delete;
    SyntheticDevices& operator=(const SyntheticDevices&) = delete;

    std::optional<CaptureDeviceInfo> defaultInput() const;
    // Plugged-in, discoverable inputs in scene order.
    std::vector<CaptureDeviceInfo> discoverInputs() const;
    // 0 unless a plugged-in input has that UID.
    uint32_t deviceIDForUID(const std::string& uid) const;
    // The plugged-in input with that device ID.
    std::optional<ResolvedInput> pluggedInput(uint32_t deviceID) const;
    // `uid` when given (if plugged in), else the current default.
    std::optional<ResolvedInput> resolve(const std::optional<std::string>& uid) const;

    // Resolves like resolve() and, in the same step, registers `binding` for changes to that
    // input (a UID) or to the default (none). None when there is nothing to record from.
    std::optional<ResolvedInput> attach(const std::shared_ptr<InputBinding>& binding,
                                        const std::optional<std::string>& uid);
    void detach(const InputBinding* binding);

    // Starts the event clock on the first call; later calls do nothing.
    void noteEngineStarted();

    // Applies one event now, as the event thread does at its time.
    void apply(const DeviceEvent& event);

private:
    struct Input {
        SceneDevice device;
        bool plugged = true;
    };
    struct Attachment {
        std::weak_ptr<InputBinding> binding;
        const InputBinding* key = nullptr;
        std::optional<std::string> uid;  // none: follows the default
    };
    struct EventClock {
        Mutex mutex;
        std::condition_variable_any cv;
        bool stop = false;
    };

    const Input* findLocked(const std::string& uid) const;
    ResolvedInput resolvedLocked(const Input& in) const;
    const Input* currentLocked(const std::optional<std::string>& uid) const;
    void pickDefaultLocked();

    MicrophoneScript microphone_;
    std::vector<DeviceEvent> events_;
    mutable Mutex mutex_;
    std::vector<Input> inputs_;
    std::optional<std::string> defaultUID_;
    std::optional<std::string> sceneDefaultUID_;
    std::vector<Attachment> attachments_;
    bool clockStarted_ = false;
    std::shared_ptr<EventClock> clock_;
    std::thread eventThread_;
};

}  // namespace orvo::synthetic
