#pragma once
// Microphone engine, format conversion, device lookup and authorisation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };

struct AudioFormat {
    double sampleRate = 48000;
    uint32_t channels = 1;
    bool interleaved = false;
};

// One tap block: float samples, planar (channel c at data[c]) unless the format is interleaved.
struct AudioPCMBufferView {
    const AudioFormat* format = nullptr;
    const float* const* channelData = nullptr;  // planar pointers, or one interleaved pointer
    uint32_t frameLength = 0;
};

struct AudioTime {
    bool hostTimeValid = false;
    uint64_t hostTime = 0;           // nanoseconds on the host clock
    double hostTimeSeconds() const { return double(hostTime) * 1e-9; }
};

class AudioEngine {
public:
    using TapBlock = std::function<void(const AudioPCMBufferView&, const AudioTime&)>;
    virtual ~AudioEngine() = default;
    virtual bool hasInputAudioUnit() const = 0;
    // Records from that device from now on; 0 on success, a status code otherwise.
    virtual int32_t setInputDevice(uint32_t deviceID) = 0;
    virtual AudioFormat inputHardwareFormat() const = 0;
    // Blocks arrive on the engine's own thread.
    virtual void installTap(uint32_t bufferFrames, TapBlock block) = 0;
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    virtual void start() = 0;  // throws PlatformError
    virtual void stop() = 0;
    // Posted when the hardware configuration changes under a running engine; called on an
    // engine thread. One observer per engine; empty function removes it.
    virtual void setConfigurationChangeObserver(std::function<void()> observer) = 0;
};

class AudioConverter {
public:
    virtual ~AudioConverter() = default;
    // Converts one input block; the output is valid until the next call. Empty on failure.
    virtual bool convert(const AudioPCMBufferView& input, std::vector<float>& monoOut) = 0;
};

struct CaptureDeviceInfo {
    std::string uniqueID;
    std::string localizedName;
};

class AudioDeviceServices {
public:
    virtual ~AudioDeviceServices() = default;
    virtual AuthorizationStatus microphoneAuthorizationStatus() = 0;
    virtual bool requestMicrophoneAccess() = 0;  // blocks until answered
    virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
    // 0 when there is no such device.
    virtual uint32_t deviceIDForUID(const std::string& uid) = 0;
    virtual std::optional<CaptureDeviceInfo> defaultAudioInput() = 0;
    virtual std::vector<CaptureDeviceInfo> discoverMicrophones() = 0;
};

class CameraDeviceServices {
public:
    virtual ~CameraDeviceServices() = default;
    virtual std::optional<CaptureDeviceInfo> defaultVideoDevice() = 0;
    // Built-in and external cameras, in discovery order.
    virtual std::vector<CaptureDeviceInfo> discoverCameras() = 0;
};

}  // namespace orvo
