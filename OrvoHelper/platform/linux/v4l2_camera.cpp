#include "platform/linux/v4l2_camera.h"

#include <linux/videodev2.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/linux/v4l2_camera_devices.h"
#include "platform/linux/v4l2_formats.h"
#include "platform/linux/v4l2_frame_decoder.h"
#include "platform/log.h"

namespace orvo::v4l2 {
namespace {

// Enough for the driver to fill one while we decode another; UVC cameras need at least two.
constexpr uint32_t kBufferCount = 4;
// The delivery thread wakes this often even without frames, to notice a stop it missed.
constexpr int kWaitMilliseconds = 1000;

std::string errnoText(const char* call, int negativeErrno) {
    return std::string(call) + ": " + std::strerror(-negativeErrno);
}

class Camera final : public CameraDevice {
public:
    Camera(Io& io, int fd, CaptureDeviceInfo info, std::vector<CameraFormat> formats)
        : io_(io), fd_(fd), info_(std::move(info)), formats_(std::move(formats)) {}

    ~Camera() override {
        stopRunning();
        releaseBuffers();
        if (wakeFd_ >= 0) ::close(wakeFd_);
        io_.close(fd_);
    }

    const CaptureDeviceInfo& info() const override { return info_; }
    const std::vector<CameraFormat>& formats() const override { return formats_; }

    // V4L2 has no configuration lock: settings are collected and applied together on unlock.
    void lockForConfiguration() override {
        locked_ = true;
        pendingFormat_.reset();
        pendingDuration_.reset();
    }
    void setActiveFormat(size_t index) override {
        if (locked_ && index < formats_.size()) pendingFormat_ = index;
    }
    void setFrameDuration(CMTime duration) override {
        if (locked_ && duration.isNumeric() && duration.value > 0) pendingDuration_ = duration;
    }
    void unlockForConfiguration() override {
        locked_ = false;
        if (pendingFormat_) {
            const CameraFormat& f = formats_[*pendingFormat_];
            v4l2_format fmt{};
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            fmt.fmt.pix.width = uint32_t(f.width);
            fmt.fmt.pix.height = uint32_t(f.height);
            fmt.fmt.pix.pixelformat = f.pixelFormat;
            fmt.fmt.pix.field = V4L2_FIELD_ANY;
            if (int r = io_.ioctl(fd_, VIDIOC_S_FMT, &fmt); r != 0) throw PlatformError(errnoText("VIDIOC_S_FMT", r), "V4L2", -r);
        }
        if (pendingDuration_) {
            v4l2_streamparm parm{};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parm.parm.capture.timeperframe.numerator = uint32_t(pendingDuration_->value);
            parm.parm.capture.timeperframe.denominator = uint32_t(pendingDuration_->timescale);
            if (int r = io_.ioctl(fd_, VIDIOC_S_PARM, &parm); r != 0) throw PlatformError(errnoText("VIDIOC_S_PARM", r), "V4L2", -r);
        }
    }

    bool attachInput() override {
        if (!buffers_.empty()) return true;
        v4l2_requestbuffers req{};
        req.count = kBufferCount;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (int r = io_.ioctl(fd_, VIDIOC_REQBUFS, &req); r != 0) {
            recorderLog().error("Camera " + info_.localizedName + ": " + errnoText("VIDIOC_REQBUFS", r));
            return false;
        }
        requested_ = true;
        if (req.count < 2) {
            recorderLog().error("Camera " + info_.localizedName + ": the driver gave only " + std::to_string(req.count) + " buffers");
            return false;
        }
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (int r = io_.ioctl(fd_, VIDIOC_QUERYBUF, &b); r != 0) {
                recorderLog().error("Camera " + info_.localizedName + ": " + errnoText("VIDIOC_QUERYBUF", r));
                return false;
            }
            void* p = io_.mmap(fd_, b.length, b.m.offset);
            if (!p) {
                recorderLog().error("Camera " + info_.localizedName + ": cannot map buffer " + std::to_string(i));
                return false;
            }
            buffers_.push_back({static_cast<uint8_t*>(p), b.length});
        }
        return true;
    }

    bool attachOutput(CameraFrameReceiver& receiver) override {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io_.ioctl(fd_, VIDIOC_G_FMT, &fmt) != 0) return false;
        if (!decoder_.configure(fmt.fmt.pix.pixelformat, int(fmt.fmt.pix.width), int(fmt.fmt.pix.height),
                                fmt.fmt.pix.bytesperline))
            return false;
        receiver_ = &receiver;
        return true;
    }

    void startRunning() override {
        if (running_) return;
        if (!receiver_ || buffers_.empty()) throw PlatformError("The camera has no input or output", "V4L2", EINVAL);
        for (uint32_t i = 0; i < buffers_.size(); ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (int r = io_.ioctl(fd_, VIDIOC_QBUF, &b); r != 0) throw PlatformError(errnoText("VIDIOC_QBUF", r), "V4L2", -r);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (int r = io_.ioctl(fd_, VIDIOC_STREAMON, &type); r != 0)
            throw PlatformError("The camera could not start streaming: " + std::string(std::strerror(-r)), "V4L2", -r);
        if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            io_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
            throw PlatformError(errnoText("eventfd", -errno), "V4L2", errno);
        }
        stop_.store(false);
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }

    void stopRunning() override {
        if (!running_) return;
        stop_.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        io_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
        running_ = false;
    }

private:
    struct Mapped {
        uint8_t* data;
        size_t length;
    };

    void releaseBuffers() {
        for (const Mapped& m : buffers_) io_.munmap(m.data, m.length);
        buffers_.clear();
        if (requested_) {
            v4l2_requestbuffers req{};
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            io_.ioctl(fd_, VIDIOC_REQBUFS, &req);
            requested_ = false;
        }
    }

    void run();

    Io& io_;
    const int fd_;
    const CaptureDeviceInfo info_;
    const std::vector<CameraFormat> formats_;
    bool locked_ = false;
    std::optional<size_t> pendingFormat_;
    std::optional<CMTime> pendingDuration_;
    bool requested_ = false;
    std::vector<Mapped> buffers_;
    FrameDecoder decoder_;  // the delivery thread's while it runs
    CameraFrameReceiver* receiver_ = nullptr;
    int wakeFd_ = -1;
    bool running_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void Camera::run() {
    pthread_setname_np(pthread_self(), "orvo.camera");
    std::string gone;
    while (!stop_.load()) {
        const WaitResult w = io_.wait(fd_, wakeFd_, kWaitMilliseconds);
        if (w == WaitResult::woken) break;
        if (w == WaitResult::timedOut) continue;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        const int r = io_.ioctl(fd_, VIDIOC_DQBUF, &b);
        if (r == -EAGAIN) {
            if (w == WaitResult::failed) {
                gone = "the device reported an error";
                break;
            }
            continue;
        }
        if (r != 0) {
            gone = errnoText("VIDIOC_DQBUF", r);
            break;
        }
        if (b.index < buffers_.size() && !(b.flags & V4L2_BUF_FLAG_ERROR) && b.bytesused > 0) {
            const size_t used = std::min<size_t>(b.bytesused, buffers_[b.index].length);
            if (PixelBufferRef out = receiver_->bufferForFrame(decoder_.width(), decoder_.height())) {
                if (decoder_.decode(buffers_[b.index].data, used, *out))
                    receiver_->didOutputFrame(std::move(out), decoder_.width(), decoder_.height());
            }
        }
        if (int q = io_.ioctl(fd_, VIDIOC_QBUF, &b); q != 0) {
            gone = errnoText("VIDIOC_QBUF", q);
            break;
        }
    }
    if (!gone.empty() && !stop_.load()) receiver_->didStopDelivering(info_.localizedName + ": " + gone);
}

}  // namespace

std::optional<CaptureDeviceInfo> CameraCapture::deviceWithUniqueID(const std::string& uniqueID) {
    for (CameraNode& n : scanCameraNodes(io_, dirs_))
        if (n.info.uniqueID == uniqueID) return std::move(n.info);
    return std::nullopt;
}

std::optional<CaptureDeviceInfo> CameraCapture::defaultVideoDevice() {
    std::vector<CameraNode> nodes = scanCameraNodes(io_, dirs_);
    if (nodes.empty()) return std::nullopt;
    return nodes.front().info;
}

std::unique_ptr<CameraDevice> CameraCapture::openDevice(const CaptureDeviceInfo& device) {
    std::optional<std::string> path;
    for (const CameraNode& n : scanCameraNodes(io_, dirs_))
        if (n.info.uniqueID == device.uniqueID) path = n.path;
    if (!path) throw CameraAccessError(CameraAccessError::Reason::noDevice, "The camera is no longer there");
    const int fd = io_.open(*path, true);
    if (fd == -EACCES || fd == -EPERM)
        throw CameraAccessError(CameraAccessError::Reason::permissionDenied, errnoText(path->c_str(), fd));
    if (fd == -ENOENT || fd == -ENODEV || fd == -ENXIO)
        throw CameraAccessError(CameraAccessError::Reason::noDevice, errnoText(path->c_str(), fd));
    if (fd < 0) throw PlatformError(errnoText(path->c_str(), fd), "V4L2", -fd);
    std::vector<CameraFormat> formats = enumerateFormats(io_, fd);
    CaptureDeviceInfo info = device;
    return std::make_unique<Camera>(io_, fd, std::move(info), std::move(formats));
}

}  // namespace orvo::v4l2
