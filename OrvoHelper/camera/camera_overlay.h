#pragma once
// One camera for the bubble of a recording: opens it at 30 fps, copies every frame into a buffer
// of its own pool and keeps the latest, and lets a caller wait for the first frame. One object
// per camera start: the recorder makes a new one for every start and drops it after stopping it
// or after a failed start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvo/thread_annotations.h"
#include "platform/camera_capture.h"
#include "platform/pixel_buffer.h"

namespace orvo {

class CameraOverlay final : public CameraFrameReceiver {
public:
    // Plain-text diagnostic lines for the parent ("Camera frame count: 150"). Called from command
    // threads and from the camera's delivery thread; must not block for long.
    using LineWriter = std::function<void(const std::string&)>;

    static constexpr std::chrono::duration<double> kFirstFrameTimeout{2.0};
    // Frame copies in flight: the latest, one the compositor still reads and one being filled.
    static constexpr size_t kFrameBuffers = 4;
    static constexpr int64_t kFrameCountLineInterval = 150;

    // `services` must outlive the overlay. Nothing is opened yet.
    CameraOverlay(CameraCaptureServices& services, LineWriter writeLine,
                  std::chrono::duration<double> firstFrameTimeout = kFirstFrameTimeout);
    // Stops delivery and releases the camera; a pending wait ends with false.
    ~CameraOverlay() override;
    CameraOverlay(const CameraOverlay&) = delete;
    CameraOverlay& operator=(const CameraOverlay&) = delete;

    // Opens the camera with that unique identifier, or the default camera when it is absent or
    // unknown, and starts it. Throws CameraError (1 to 4) or the platform's own error. Called on a
    // command thread; blocks while the camera opens.
    void startCapture(const std::optional<std::string>& deviceId);
    // True as soon as a frame is there; false when none came within the time-out or the capture
    // was stopped meanwhile. Called on a command thread; blocks up to the time-out.
    bool waitForFirstFrame();
    // startCapture, then waitForFirstFrame; `started` runs in between. Throws what startCapture
    // throws, or CameraError noFrames when no frame came. Called on a command thread.
    void startAndWaitForFirstFrame(const std::optional<std::string>& deviceId,
                                   const std::function<void()>& started = nullptr);
    // Stops and releases the camera and clears the frame; a pending wait ends with false at once.
    // Called on a command thread; blocks until delivery has stopped (one frame at most).
    void stopCapture();

    // The latest frame and, once the compositor has asked for a size, the same frame scaled to it
    // (absent when it could not be made). Any thread; holds frameLock briefly, never allocates.
    struct Frame {
        PixelBufferRef image;
        PixelBufferRef scaled;
    };
    Frame currentFrame() const ORVO_EXCLUDES(frameLock_);
    // Asks for every later frame also scaled to width x height (0 x 0: none), so the screen sample
    // path finds the bubble ready instead of scaling on its own. Any thread; never blocks.
    void requestScaledSize(int width, int height);

    // Set by a successful start (and kept after a failed one); cleared by stop. Any thread.
    std::optional<std::string> currentDeviceId() const ORVO_EXCLUDES(frameLock_);
    std::optional<std::string> currentDeviceName() const ORVO_EXCLUDES(frameLock_);
    int64_t frameCount() const ORVO_EXCLUDES(frameLock_);

    // CameraFrameReceiver: the camera's delivery thread.
    PixelBufferRef bufferForFrame(int width, int height) override ORVO_EXCLUDES(frameLock_);
    void didOutputFrame(PixelBufferRef buffer, int width, int height) override ORVO_EXCLUDES(frameLock_);
    void didStopDelivering(const std::string& reason) override ORVO_EXCLUDES(frameLock_);

private:
    class FirstFrameWait;

    PixelBufferRef scaledCopy(const PixelBufferRef& frame);
    void writeLine(const std::string& line) const;

    CameraCaptureServices& services_;
    const LineWriter writeLine_;
    const std::chrono::duration<double> firstFrameTimeout_;

    // Serialises start and stop: both touch the device, from different command threads.
    Mutex sessionLock_;
    std::unique_ptr<CameraDevice> device_ ORVO_GUARDED_BY(sessionLock_);
    bool stopped_ ORVO_GUARDED_BY(sessionLock_) = false;

    mutable Mutex frameLock_;
    PixelBufferRef currentFrame_ ORVO_GUARDED_BY(frameLock_);
    PixelBufferRef currentScaled_ ORVO_GUARDED_BY(frameLock_);
    std::shared_ptr<PixelBufferPool> pixelBufferPool_ ORVO_GUARDED_BY(frameLock_);
    std::shared_ptr<FirstFrameWait> firstFrameContinuation_ ORVO_GUARDED_BY(frameLock_);
    uint64_t continuationGeneration_ ORVO_GUARDED_BY(frameLock_) = 0;
    int64_t frameCount_ ORVO_GUARDED_BY(frameLock_) = 0;
    std::optional<std::string> currentDeviceId_ ORVO_GUARDED_BY(frameLock_);
    std::optional<std::string> currentDeviceName_ ORVO_GUARDED_BY(frameLock_);

    // Width in the high half, height in the low half; 0: nothing asked.
    std::atomic<uint64_t> scaledSizeRequest_{0};
    // Touched by the delivery thread only (and by stop after delivery has ended).
    std::shared_ptr<PixelBufferPool> scaledPool_;
};

}  // namespace orvo
