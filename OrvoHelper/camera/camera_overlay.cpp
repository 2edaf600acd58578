#include "camera/camera_overlay.h"

#include <condition_variable>
#include <new>
#include <utility>

#include "orvo/thread_annotations.h"
#include "camera/bgra_scale.h"
#include "camera/camera_error.h"
#include "camera/frame_rate_selection.h"
#include "platform/log.h"

namespace orvo {
namespace {

// The first frame any overlay of the process receives gets a line of its own.
std::atomic<bool> firstFrameAnnounced{false};

uint64_t packSize(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    return (uint64_t(uint32_t(width)) << 32) | uint32_t(height);
}

}  // namespace

// A one-shot completion: whoever completes it first decides the result.
class CameraOverlay::FirstFrameWait {
public:
    void complete(bool value) {
        MutexLock lock(mutex_);
        if (result_) return;
        result_ = value;
        cv_.notify_all();
    }
    std::optional<bool> waitFor(std::chrono::duration<double> limit) {
        MutexLock lock(mutex_);
        cv_.wait_for(mutex_, limit, [&] { return result_.has_value(); });
        return result_;
    }

private:
    Mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<bool> result_;
};

CameraOverlay::CameraOverlay(CameraCaptureServices& services, LineWriter writeLine,
                             std::chrono::duration<double> firstFrameTimeout)
    : services_(services), writeLine_(std::move(writeLine)), firstFrameTimeout_(firstFrameTimeout) {}

CameraOverlay::~CameraOverlay() {
    std::unique_ptr<CameraDevice> device;
    {
        MutexLock session(sessionLock_);
        device = std::move(device_);
    }
    if (device) device->stopRunning();
    std::shared_ptr<FirstFrameWait> waiter;
    {
        MutexLock lock(frameLock_);
        waiter = std::exchange(firstFrameContinuation_, nullptr);
    }
    if (waiter) waiter->complete(false);
}

void CameraOverlay::writeLine(const std::string& line) const {
    if (writeLine_) writeLine_(line);
}

void CameraOverlay::startCapture(const std::optional<std::string>& deviceId) {
    MutexLock session(sessionLock_);
    if (stopped_ || device_) throw PlatformError("The camera overlay has already been used", CameraError::domain(), 0);

    switch (services_.cameraAuthorizationStatus()) {
    case AuthorizationStatus::restricted:
    case AuthorizationStatus::denied:
        throw CameraError(CameraError::permissionDenied);
    case AuthorizationStatus::notDetermined:
        if (!services_.requestCameraAccess()) throw CameraError(CameraError::permissionDenied);
        break;
    case AuthorizationStatus::authorized:
        break;
    }

    std::optional<CaptureDeviceInfo> info;
    if (deviceId) info = services_.deviceWithUniqueID(*deviceId);
    if (!info) info = services_.defaultVideoDevice();
    if (!info) throw CameraError(CameraError::noCamera);
    {
        MutexLock lock(frameLock_);
        currentDeviceId_ = info->uniqueID;
        currentDeviceName_ = info->localizedName;
    }

    // Opening is where the device input is made; a camera that vanished or refuses us gets the
    // camera's own error, anything else passes on as it is.
    std::unique_ptr<CameraDevice> device;
    try {
        device = services_.openDevice(*info);
    } catch (const CameraAccessError& e) {
        throw CameraError(e.reason() == CameraAccessError::Reason::permissionDenied ? CameraError::permissionDenied
                                                                                    : CameraError::noCamera);
    }

    try {
        device->lockForConfiguration();
        if (auto index = formatForThirtyFps(device->formats())) {
            device->setActiveFormat(*index);
            device->setFrameDuration(CMTime::make(1, int32_t(kCameraFrameRate)));
        }
        device->unlockForConfiguration();
    } catch (const PlatformError& e) {
        writeLine(std::string("Warning: Could not configure camera frame rate: ") + e.what());
    }

    if (!device->attachInput()) throw CameraError(CameraError::cannotAddInput);
    if (!device->attachOutput(*this)) throw CameraError(CameraError::cannotAddOutput);
    device_ = std::move(device);
    device_->startRunning();
    writeLine("Camera capture session started running");
}

void CameraOverlay::startAndWaitForFirstFrame(const std::optional<std::string>& deviceId,
                                              const std::function<void()>& started) {
    startCapture(deviceId);
    if (started) started();
    if (!waitForFirstFrame()) throw CameraError(CameraError::noFrames);
}

bool CameraOverlay::waitForFirstFrame() {
    std::shared_ptr<FirstFrameWait> wait;
    uint64_t generation;
    {
        MutexLock lock(frameLock_);
        if (currentFrame_) return true;
        generation = ++continuationGeneration_;
        wait = std::make_shared<FirstFrameWait>();
        firstFrameContinuation_ = wait;
    }
    if (auto result = wait->waitFor(firstFrameTimeout_)) return *result;

    // The time-out. Only the wait of this generation is taken out of the field, so a late
    // time-out never ends a newer wait. A wait that a newer one displaced is not left hanging:
    // it ends here too, true if a frame has come meanwhile.
    bool haveFrame;
    {
        MutexLock lock(frameLock_);
        if (continuationGeneration_ == generation && firstFrameContinuation_ == wait) firstFrameContinuation_.reset();
        haveFrame = currentFrame_ != nullptr;
    }
    wait->complete(haveFrame);  // a frame or a stop that took it out first has already decided
    return *wait->waitFor(std::chrono::duration<double>::zero());
}

void CameraOverlay::stopCapture() {
    std::unique_ptr<CameraDevice> device;
    {
        MutexLock session(sessionLock_);
        stopped_ = true;
        device = std::move(device_);
        if (device) device->stopRunning();
        scaledPool_.reset();
    }
    device.reset();
    PixelBufferRef frame, scaled;
    std::shared_ptr<PixelBufferPool> pool;
    std::shared_ptr<FirstFrameWait> waiter;
    {
        MutexLock lock(frameLock_);
        currentDeviceId_.reset();
        currentDeviceName_.reset();
        frame = std::move(currentFrame_);
        scaled = std::move(currentScaled_);
        pool = std::move(pixelBufferPool_);
        waiter = std::exchange(firstFrameContinuation_, nullptr);
    }
    if (waiter) waiter->complete(false);
}

CameraOverlay::Frame CameraOverlay::currentFrame() const {
    MutexLock lock(frameLock_);
    return Frame{currentFrame_, currentScaled_};
}

void CameraOverlay::requestScaledSize(int width, int height) {
    scaledSizeRequest_.store(packSize(width, height), std::memory_order_relaxed);
}

std::optional<std::string> CameraOverlay::currentDeviceId() const {
    MutexLock lock(frameLock_);
    return currentDeviceId_;
}

std::optional<std::string> CameraOverlay::currentDeviceName() const {
    MutexLock lock(frameLock_);
    return currentDeviceName_;
}

int64_t CameraOverlay::frameCount() const {
    MutexLock lock(frameLock_);
    return frameCount_;
}

PixelBufferRef CameraOverlay::bufferForFrame(int width, int height) {
    std::shared_ptr<PixelBufferPool> pool;
    {
        MutexLock lock(frameLock_);
        // Made from the first frame and kept: a camera that changes its size is copied (scaled)
        // into buffers of the first size.
        if (!pixelBufferPool_) {
            if (width <= 0 || height <= 0) return nullptr;
            try {
                pixelBufferPool_ = std::make_shared<PixelBufferPool>(width, height, kFrameBuffers);
            } catch (const std::bad_alloc&) {
                return nullptr;  // the next frame tries again
            }
        }
        pool = pixelBufferPool_;
    }
    try {
        return pool->acquire();  // null when every copy is still in use: the frame is skipped
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

PixelBufferRef CameraOverlay::scaledCopy(const PixelBufferRef& frame) {
    const uint64_t want = scaledSizeRequest_.load(std::memory_order_relaxed);
    if (!want) return nullptr;
    const int width = int(want >> 32);
    const int height = int(want & 0xffffffffu);
    if (width == frame->width() && height == frame->height()) return nullptr;  // the frame itself fits
    try {
        if (!scaledPool_ || scaledPool_->width() != width || scaledPool_->height() != height)
            scaledPool_ = std::make_shared<PixelBufferPool>(width, height, kFrameBuffers);
        PixelBufferRef scaled = scaledPool_->acquire();
        if (scaled && scaleBgra(*frame, *scaled)) return scaled;
    } catch (const std::bad_alloc&) {
    }
    return nullptr;
}

void CameraOverlay::didOutputFrame(PixelBufferRef buffer, int width, int height) {
    if (!buffer) return;
    PixelBufferRef scaled = scaledCopy(buffer);
    std::shared_ptr<FirstFrameWait> waiter;
    int64_t count;
    {
        MutexLock lock(frameLock_);
        std::swap(currentFrame_, buffer);
        std::swap(currentScaled_, scaled);
        count = ++frameCount_;
        waiter = std::exchange(firstFrameContinuation_, nullptr);
    }
    if (!firstFrameAnnounced.exchange(true))
        writeLine("Camera frame received - width: " + std::to_string(width) + ", height: " + std::to_string(height));
    if (waiter) waiter->complete(true);
    if (count % kFrameCountLineInterval == 0) writeLine("Camera frame count: " + std::to_string(count));
}

void CameraOverlay::didStopDelivering(const std::string& reason) {
    recorderLog().error("Camera stopped delivering frames: " + reason);
    // Without a frame the compositor passes screen frames through instead of freezing the bubble.
    PixelBufferRef frame, scaled;
    {
        MutexLock lock(frameLock_);
        frame = std::move(currentFrame_);
        scaled = std::move(currentScaled_);
    }
}

}  // namespace orvo
