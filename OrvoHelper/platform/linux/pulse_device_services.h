#pragma once
// Microphones as PulseAudio sources: unique identifier = source name, display name = its
// description, device ID = source index + 1 (see pulse_device_ids.h). Monitors of sinks are
// not microphones and are never listed. No authorisation exists on PulseAudio: always granted.
#include <memory>

#include "orvo/thread_annotations.h"
#include "platform/audio_services.h"
#include "platform/executor.h"

namespace orvo::pulse {

class Mainloop;

class PulseDeviceServices : public AudioDeviceServices {
public:
    // The engines it makes tell of configuration changes through `executor`.
    explicit PulseDeviceServices(Executor& executor);
    ~PulseDeviceServices() override;

    AuthorizationStatus microphoneAuthorizationStatus() override { return AuthorizationStatus::authorized; }
    bool requestMicrophoneAccess() override { return true; }
    std::unique_ptr<AudioEngine> makeEngine() override;
    uint32_t deviceIDForUID(const std::string& uid) override;
    std::optional<CaptureDeviceInfo> defaultAudioInput() override;
    std::vector<CaptureDeviceInfo> discoverMicrophones() override;

private:
    // The query connection, (re)connected on demand; null when no server answers.
    Mainloop* connection() ORVO_REQUIRES(mutex_);

    Executor& executor_;
    Mutex mutex_;  // one query at a time over the shared connection
    std::unique_ptr<Mainloop> loop_ ORVO_GUARDED_BY(mutex_);
};

}  // namespace orvo::pulse
