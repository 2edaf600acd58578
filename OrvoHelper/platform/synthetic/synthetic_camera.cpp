/*
 * Plays scripted cameras: the capture service looks devices up in the scene, and an opened one
 * draws a test pattern on its own thread. Callers configure between lock and unlock, attach a
 * receiver, then start; frames are drawn into buffers the receiver supplies and handed back to it.
 * Scene, scripts and receiver are not owned, so they must outlive the running device. The mutex
 * guards only the stop flag, and the thread reads format and interval once as it begins.
 */
#include "platform/synthetic/synthetic_camera.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "orvo/thread_annotations.h"
#include "platform/synthetic/camera_pattern.h"
#include "platform/synthetic/synthetic_clock.h"

namespace orvo::synthetic {
namespace {

class SyntheticCamera final : public CameraDevice {
public:
    SyntheticCamera(const SceneDevice& device, const CameraScript& script)
        : info_{device.uid, device.name}, script_(script) {}
    ~SyntheticCamera() override { stopRunning(); }

    const CaptureDeviceInfo& info() const override { return info_; }
    const std::vector<CameraFormat>& formats() const override { return script_.formats; }

    void lockForConfiguration() override {
        if (script_.configurationError) throw PlatformError(*script_.configurationError, "SyntheticCamera", 1);
        locked_ = true;
    }
    void setActiveFormat(size_t index) override {
        // Without the lock, or with an index past the list, the request is silently ignored and
        // the earlier choice stays.
        if (locked_ && index < script_.formats.size()) pendingFormat_ = index;
    }
    void setFrameDuration(CMTime duration) override {
        // Zero and negative durations are dropped, since run() divides by the interval.
        if (locked_ && duration.isNumeric() && duration.value > 0) pendingDuration_ = duration;
    }
    // Pending settings take effect here, for the next start. A duration of 1/30 s is stored as
    // about 0.0333; if none was ever set, the script's frame rate applies.
    void unlockForConfiguration() override {
        locked_ = false;
        activeFormat_ = pendingFormat_;
        if (pendingDuration_) interval_ = pendingDuration_->seconds();
    }

    bool attachInput() override { return !script_.refusesInput; }
    bool attachOutput(CameraFrameReceiver& receiver) override {
        if (script_.refusesOutput) return false;
        receiver_ = &receiver;
        return true;
    }

    void startRunning() override {
        if (!receiver_) throw PlatformError("The camera has no output", "SyntheticCamera", 2);
        // The handle also stays joinable after a scripted disconnect has ended the thread, so a
        // restart needs stopRunning() first.
        if (thread_.joinable()) return;
        {
            MutexLock lock(mutex_);
            stop_ = false;
        }
        thread_ = std::thread([this] { run(); });
    }

    // Waits for a receiver call in progress, and none follows once it returns. Call it from
    // another thread than the camera's, which cannot join itself.
    void stopRunning() override {
        {
            MutexLock lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run();

    CaptureDeviceInfo info_;
    const CameraScript& script_;
    bool locked_ = false;
    size_t pendingFormat_ = 0;
    size_t activeFormat_ = 0;
    std::optional<CMTime> pendingDuration_;
    std::optional<double> interval_;
    CameraFrameReceiver* receiver_ = nullptr;

    Mutex mutex_;
    std::condition_variable_any cv_;
    bool stop_ = false;
    std::thread thread_;
};

void SyntheticCamera::run() {
    nameThisThread("orvo.syncamera");
    using clock = std::chrono::steady_clock;
    const double rate = interval_ ? 1.0 / *interval_ : script_.frameRate;
    const auto interval = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate));
    const CameraFormat& format = script_.formats[activeFormat_];
    const auto start = clock::now();
    int64_t tick = 0;
    int64_t delivered = 0;
    while (true) {
        {
            MutexLock lock(mutex_);
            // True means stop; a timeout means the frame is due. Tick 0 is due at once, and
            // deadlines count from the start, so delays do not add up.
            if (cv_.wait_until(mutex_, start + tick * interval, [&] { return stop_; })) return;
        }
        const auto late = clock::now() - (start + tick * interval);
        // Being a full interval late skips the missed ticks. At 30 fps, tick 3 is due at 100 ms;
        // waking at 180 ms gives 180 / 33.3 = 5, so index 5 is drawn and tick 6 is due at 200 ms.
        if (late >= interval) tick = (clock::now() - start) / interval;
        const int64_t index = tick++;
        if (!script_.delivers) continue;
        // The limit counts frames handed over, not ticks: with 3, the first tick after the third
        // delivered frame reports the disconnect and ends the thread.
        if (script_.vanishAfterFrames && delivered >= *script_.vanishAfterFrames) {
            receiver_->didStopDelivering("The camera was disconnected");
            return;
        }
        const bool resized = script_.resizeAfterFrames && delivered >= *script_.resizeAfterFrames;
        const int width = resized ? script_.resizeWidth : format.width;
        const int height = resized ? script_.resizeHeight : format.height;
        PixelBufferRef buffer = receiver_->bufferForFrame(width, height);
        // A receiver without a buffer loses this frame: the tick is spent, but delivered does not
        // grow.
        if (!buffer) continue;
        drawCameraPattern(*buffer, width, height, index, rate);
        ++delivered;
        receiver_->didOutputFrame(std::move(buffer), width, height);
    }
}

class SyntheticCameraCapture final : public CameraCaptureServices {
public:
    explicit SyntheticCameraCapture(const Scene& scene) : scene_(scene) {}

    AuthorizationStatus cameraAuthorizationStatus() override { return scene_.cameraAuthorization; }
    bool requestCameraAccess() override { return scene_.cameraRequestGranted; }

    std::optional<CaptureDeviceInfo> deviceWithUniqueID(const std::string& uniqueID) override {
        for (const SceneDevice& d : scene_.cameras)
            if (d.uid == uniqueID) return CaptureDeviceInfo{d.uid, d.name};
        return std::nullopt;
    }
    // With no camera marked as default there is no result; the first in the list is not used
    // instead.
    std::optional<CaptureDeviceInfo> defaultVideoDevice() override {
        for (const SceneDevice& d : scene_.cameras)
            if (d.isDefault) return CaptureDeviceInfo{d.uid, d.name};
        return std::nullopt;
    }

    std::unique_ptr<CameraDevice> openDevice(const CaptureDeviceInfo& device) override {
        for (const SceneDevice& d : scene_.cameras) {
            if (d.uid != device.uniqueID) continue;
            // Two fixed words select a typed access error; other text becomes the message of a
            // PlatformError.
            if (const auto& e = d.camera.openError) {
                if (*e == "noDevice")
                    throw CameraAccessError(CameraAccessError::Reason::noDevice, "No such device");
                if (*e == "permissionDenied")
                    throw CameraAccessError(CameraAccessError::Reason::permissionDenied, "Permission denied");
                throw PlatformError(*e, "SyntheticCamera", 3);
            }
            return std::make_unique<SyntheticCamera>(d, d.camera);
        }
        // An unknown UID ends in the same error as a scripted "noDevice".
        throw CameraAccessError(CameraAccessError::Reason::noDevice, "No such device");
    }

private:
    const Scene& scene_;
};

}  // namespace

std::unique_ptr<CameraCaptureServices> makeSyntheticCameraCapture(const Scene& scene) {
    return std::make_unique<SyntheticCameraCapture>(scene);
}

}  // namespace orvo::synthetic
