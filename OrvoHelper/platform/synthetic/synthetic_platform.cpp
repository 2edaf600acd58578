#include "platform/synthetic/synthetic_platform.h"

#include "orvo/thread_annotations.h"

#include "platform/platform_error.h"
#include "platform/synthetic/synthetic_audio_engine.h"
#include "platform/synthetic/synthetic_camera.h"
#include "platform/synthetic/synthetic_capture_stream.h"
#include "platform/synthetic/synthetic_devices.h"
#include "platform/synthetic/synthetic_screenshots.h"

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

    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                              std::weak_ptr<CaptureStreamDelegate> delegate) override {
        // A 2x2 stream that captures audio is the separate system-audio stream of a window
        // recording (or an audio-only recording); anything else is a main stream. Each scripted
        // failure hits the first stream of its kind only.
        const bool audioStream = config.width == 2 && config.height == 2 && config.capturesAudio;
        std::optional<ScriptedFailure> failure;
        {
            MutexLock lock(mutex_);
            bool& armed = audioStream ? audioFailureUsed_ : mainFailureUsed_;
            const auto& scripted = audioStream ? scene_.capture.failAudioStreamAfter : scene_.capture.failMainStreamAfter;
            if (scripted && !armed) {
                failure = scripted;
                armed = true;
            }
        }
        return makeSyntheticCaptureStream(filter, config, std::move(delegate), scene_.capture, failure);
    }

private:
    const Scene& scene_;
    Mutex mutex_;
    bool mainFailureUsed_ ORVO_GUARDED_BY(mutex_) = false;
    bool audioFailureUsed_ ORVO_GUARDED_BY(mutex_) = false;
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
    explicit SyntheticAudio(const Scene& scene)
        : scene_(scene), devices_(std::make_shared<SyntheticDevices>(scene.audioInputs, scene.microphone, scene.events)) {}
    AuthorizationStatus microphoneAuthorizationStatus() override { return scene_.microphoneAuthorization; }
    bool requestMicrophoneAccess() override { return scene_.microphoneRequestGranted; }
    std::unique_ptr<AudioEngine> makeEngine() override { return makeSyntheticAudioEngine(devices_, scene_.microphone); }
    uint32_t deviceIDForUID(const std::string& uid) override { return devices_->deviceIDForUID(uid); }
    std::optional<CaptureDeviceInfo> defaultAudioInput() override { return devices_->defaultInput(); }
    std::vector<CaptureDeviceInfo> discoverMicrophones() override { return devices_->discoverInputs(); }

private:
    const Scene& scene_;
    std::shared_ptr<SyntheticDevices> devices_;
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
        : scene_(std::move(scene)), capture_(scene_), audio_(scene_), cameras_(scene_), screenshots_(scene_),
          cameraCapture_(makeSyntheticCameraCapture(scene_)) {}
    std::string name() const override { return "synthetic"; }
    CaptureService& capture() override { return capture_; }
    AudioDeviceServices& audio() override { return audio_; }
    CameraDeviceServices& cameras() override { return cameras_; }
    ScreenshotService& screenshots() override { return screenshots_; }
    CameraCaptureServices& cameraCapture() override { return *cameraCapture_; }

private:
    Scene scene_;
    SyntheticCapture capture_;
    SyntheticAudio audio_;
    SyntheticCameras cameras_;
    SyntheticScreenshots screenshots_;
    std::unique_ptr<CameraCaptureServices> cameraCapture_;
};

}  // namespace

std::shared_ptr<Platform> makeSyntheticPlatform(Scene scene) {
    return std::make_shared<SyntheticPlatform>(std::move(scene));
}

}  // namespace orvo::synthetic
