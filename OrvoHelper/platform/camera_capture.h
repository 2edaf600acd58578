#pragma once
// Camera capture behind the seam: a camera opened for streaming, its formats and frame-rate
// configuration, and its frames delivered as BGRA pixel buffers on the camera's own thread.
// The listing side (default camera, discovery) is CameraDeviceServices in audio_services.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_services.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/platform_error.h"

namespace orvo {

struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
};

// One (pixel format, frame size) pair of a camera with the rates it can run at. Only formats the
// backend can deliver as BGRA are listed.
struct CameraFormat {
    uint32_t pixelFormat = 0;  // the device's own code: a V4L2 fourcc, or kPixelFormatBGRA
    int width = 0;
    int height = 0;
    std::vector<FrameRateRange> frameRateRanges;
};

// Opening a camera failed in a way the caller reports with its own error: the camera is gone, or
// the system refuses us access to it. Any other failure is a plain PlatformError.
class CameraAccessError : public PlatformError {
public:
    enum class Reason { noDevice, permissionDenied };
    CameraAccessError(Reason reason, const std::string& description)
        : PlatformError(description, "CameraAccess", long(reason)), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// Receives a running camera's frames. Every call comes from the camera's delivery thread, one at
// a time; none may block for long.
class CameraFrameReceiver {
public:
    virtual ~CameraFrameReceiver() = default;
    // A BGRA buffer for a width x height frame, or null to skip the frame. A buffer of another
    // size gets the frame scaled to fill it.
    virtual PixelBufferRef bufferForFrame(int width, int height) = 0;
    // `buffer` (from bufferForFrame) now holds the frame; width x height is the camera's own size.
    virtual void didOutputFrame(PixelBufferRef buffer, int width, int height) = 0;
    // The camera stopped delivering on its own (unplugged, driver error); no frame follows.
    virtual void didStopDelivering(const std::string& reason) = 0;
};

// One opened camera: the capture session, its device input and its frame output in one object.
// Called from one command thread at a time. Destroying it stops delivery and releases the camera.
class CameraDevice {
public:
    virtual ~CameraDevice() = default;
    virtual const CaptureDeviceInfo& info() const = 0;
    // In the device's own order.
    virtual const std::vector<CameraFormat>& formats() const = 0;

    // Configuration: lock, set, unlock. Lock throws PlatformError when the camera cannot be
    // configured now; unlock applies what was set and throws PlatformError when the camera
    // refuses it (the camera then keeps its current format).
    virtual void lockForConfiguration() = 0;
    virtual void setActiveFormat(size_t index) = 0;
    virtual void setFrameDuration(CMTime duration) = 0;  // minimum and maximum alike
    virtual void unlockForConfiguration() = 0;

    // False when the camera cannot stream at all (busy, no buffers).
    virtual bool attachInput() = 0;
    // False when the camera's frames cannot be delivered as BGRA. The receiver must outlive
    // delivery: until stopRunning() returns or the device is destroyed.
    virtual bool attachOutput(CameraFrameReceiver& receiver) = 0;
    // Starts delivery on the camera's own named thread. Throws PlatformError.
    virtual void startRunning() = 0;
    // Ends delivery and joins the delivery thread: no receiver call follows. Idempotent; may block
    // for as long as one frame takes to convert.
    virtual void stopRunning() = 0;
};

// Calls may come from any thread.
class CameraCaptureServices {
public:
    virtual ~CameraCaptureServices() = default;
    virtual AuthorizationStatus cameraAuthorizationStatus() = 0;
    virtual bool requestCameraAccess() = 0;  // blocks until answered
    virtual std::optional<CaptureDeviceInfo> deviceWithUniqueID(const std::string& uniqueID) = 0;
    virtual std::optional<CaptureDeviceInfo> defaultVideoDevice() = 0;
    // Opens the camera for capture; throws CameraAccessError or PlatformError.
    virtual std::unique_ptr<CameraDevice> openDevice(const CaptureDeviceInfo& device) = 0;
};

}  // namespace orvo
