#include "platform/synthetic/synthetic_platform.h"

#include "platform/platform_error.h"

namespace orvo::synthetic {
namespace {

class SyntheticCapture : public CaptureService {
public:
    explicit SyntheticCapture(const Scene& scene) : scene_(scene) {}

    ShareableContent shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override {
        if (scene_.contentError) throw PlatformError(*scene_.contentError, "SCStreamErrorDomain", -3801);
        ShareableContent c;
        c.displays = scene_.displays;
        for (const CaptureWindow& w : scene_.windows)
            if (!onScreenWindowsOnly || w.onScreen) c.windows.push_back(w);
        return c;
    }

    uint32_t mainDisplayID() override { return scene_.mainDisplayID; }

    std::shared_ptr<CaptureStream> makeStream(const ContentFilter&, const StreamConfiguration&,
                                              std::weak_ptr<CaptureStreamDelegate>) override {
        throw PlatformError("Synthetic capture streams are not available in this build");
    }

private:
    const Scene& scene_;
};

std::optional<CaptureDeviceInfo> defaultOf(const std::vector<SceneDevice>& devices) {
    for (const SceneDevice& d : devices)
        if (d.isDefault) return CaptureDeviceInfo{d.uid, d.name};
    return std::nullopt;
}

std::vector<CaptureDeviceInfo> discoveredOf(const std::vector<SceneDevice>& devices) {
    std::vector<CaptureDeviceInfo> out;
    for (const SceneDevice& d : devices)
        if (d.discovered) out.push_back(CaptureDeviceInfo{d.uid, d.name});
    return out;
}

class SyntheticAudio : public AudioDeviceServices {
public:
    explicit SyntheticAudio(const Scene& scene) : scene_(scene) {}
    AuthorizationStatus microphoneAuthorizationStatus() override { return scene_.microphoneAuthorization; }
    bool requestMicrophoneAccess() override { return scene_.microphoneRequestGranted; }
    std::unique_ptr<AudioEngine> makeEngine() override {
        throw PlatformError("Synthetic microphone engine is not available in this build");
    }
    uint32_t deviceIDForUID(const std::string& uid) override {
        for (const SceneDevice& d : scene_.audioInputs)
            if (d.uid == uid) return d.deviceID;
        return 0;
    }
    std::optional<CaptureDeviceInfo> defaultAudioInput() override { return defaultOf(scene_.audioInputs); }
    std::vector<CaptureDeviceInfo> discoverMicrophones() override { return discoveredOf(scene_.audioInputs); }

private:
    const Scene& scene_;
};

class SyntheticCameras : public CameraDeviceServices {
public:
    explicit SyntheticCameras(const Scene& scene) : scene_(scene) {}
    std::optional<CaptureDeviceInfo> defaultVideoDevice() override { return defaultOf(scene_.cameras); }
    std::vector<CaptureDeviceInfo> discoverCameras() override { return discoveredOf(scene_.cameras); }

private:
    const Scene& scene_;
};

class SyntheticPlatform : public Platform {
public:
    explicit SyntheticPlatform(Scene scene)
        : scene_(std::move(scene)), capture_(scene_), audio_(scene_), cameras_(scene_) {}
    std::string name() const override { return "synthetic"; }
    CaptureService& capture() override { return capture_; }
    AudioDeviceServices& audio() override { return audio_; }
    CameraDeviceServices& cameras() override { return cameras_; }

private:
    Scene scene_;
    SyntheticCapture capture_;
    SyntheticAudio audio_;
    SyntheticCameras cameras_;
};

}  // namespace

std::shared_ptr<Platform> makeSyntheticPlatform(Scene scene) {
    return std::make_shared<SyntheticPlatform>(std::move(scene));
}

}  // namespace orvo::synthetic
