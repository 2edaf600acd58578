#pragma once
// Microphone engine, format conversion, device lookup and authorisation.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_clock.h"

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
    double hostTimeSeconds() const { return hostSecondsFromNanos(int64_t(hostTime)); }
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

// Converts float PCM between formats, keeping resampler state across blocks.
class AudioConverter {
public:
    virtual ~AudioConverter() = default;
    // Converts one input block into `out` (planar for the target format; channel c at
    // out + c * capacityFrames). Returns the frames written, or -1 on failure. Never allocates
    // once warm.
    virtual int64_t convert(const AudioPCMBufferView& input, float* out, uint32_t capacityFrames) = 0;
};

// libswresample; null when the formats cannot be converted.
std::unique_ptr<AudioConverter> makeAudioConverter(const AudioFormat& from, const AudioFormat& to);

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
