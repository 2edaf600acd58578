#pragma once
// A V4L2 kernel stand-in for the camera tests: device nodes answer the ioctls from recorded
// tables (v4l2_recorded_devices.h), buffers live in this process, and frames are handed out in
// the order the test pushes them. Every call that changes the device is logged ("S_FMT MJPG
// 1920x1080", "S_PARM 1/30", "STREAMON", ...). Thread-safe: the camera's delivery thread and the
// test thread call it at once.
#include <linux/videodev2.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/v4l2_camera_devices.h"
#include "platform/linux/v4l2_io.h"

namespace orvo::v4l2::testing {

struct FakeInterval {
    uint32_t type = V4L2_FRMIVAL_TYPE_DISCRETE;
    v4l2_fract discrete{};
    v4l2_fract min{}, max{}, step{};
};

inline FakeInterval interval(uint32_t numerator, uint32_t denominator) {
    FakeInterval i;
    i.discrete = {numerator, denominator};
    return i;
}
inline FakeInterval stepwiseIntervals(v4l2_fract min, v4l2_fract max, v4l2_fract step) {
    FakeInterval i;
    i.type = V4L2_FRMIVAL_TYPE_STEPWISE;
    i.min = min, i.max = max, i.step = step;
    return i;
}
inline FakeInterval continuousIntervals(v4l2_fract min, v4l2_fract max) {
    FakeInterval i;
    i.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    i.min = min, i.max = max, i.step = {1, 1};
    return i;
}

struct FakeSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool stepwise = false;  // 32 x 32 up to width x height in steps of 2
    std::vector<FakeInterval> intervals;
};

struct FakeFormat {
    uint32_t fourcc = 0;
    std::vector<FakeSize> sizes;
};

// Device capabilities as uvcvideo reports them for the capture and the metadata node.
constexpr uint32_t kCaptureNodeCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
constexpr uint32_t kMetadataNodeCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;

struct FakeNode {
    std::string driver = "uvcvideo";
    std::string card;
    std::string bus;
    uint32_t deviceCaps = kCaptureNodeCaps;
    std::vector<FakeFormat> formats;
    int openErrno = 0;    // every open fails
    int rwOpenErrno = 0;  // only opening for capture fails (the list still sees the node)
    int sFmtErrno = 0;
    int reqbufsErrno = 0;
    int streamonErrno = 0;
};

inline std::string fourccText(uint32_t f) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = char((f >> (8 * i)) & 0xff);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class FakeIo final : public Io {
public:
    const NodeDirectories dirs{"/fake/dev", "/fake/sys"};

    void addNode(const std::string& name, FakeNode node) {
        std::lock_guard lock(mutex_);
        nodes_[dirs.dev + "/" + name] = std::move(node);
    }
    void addLink(const std::string& byIdName, const std::string& nodeName) {
        std::lock_guard lock(mutex_);
        links_[dirs.dev + "/v4l/by-id/" + byIdName] = dirs.dev + "/" + nodeName;
    }
    void addSysfs(const std::string& nodeName, const std::string& name, int index) {
        std::lock_guard lock(mutex_);
        files_[dirs.sysfs + "/" + nodeName + "/name"] = name;
        files_[dirs.sysfs + "/" + nodeName + "/index"] = std::to_string(index);
    }
    void pushFrame(std::vector<uint8_t> payload) {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(payload));
    }
    void unplug() {
        std::lock_guard lock(mutex_);
        unplugged_ = true;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    size_t openFiles() {
        std::lock_guard lock(mutex_);
        return fds_.size();
    }
    size_t mappings() {
        std::lock_guard lock(mutex_);
        return mapped_;
    }
    size_t framesLeft() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

    int open(const std::string& path, bool readWrite) override {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(path);
        if (it == nodes_.end()) return -ENOENT;
        if (it->second.openErrno) return -it->second.openErrno;
        if (readWrite && it->second.rwOpenErrno) return -it->second.rwOpenErrno;
        Open o;
        o.node = &it->second;
        o.readWrite = readWrite;
        if (!o.node->formats.empty() && !o.node->formats[0].sizes.empty()) {
            o.fourcc = o.node->formats[0].fourcc;
            o.width = o.node->formats[0].sizes[0].width;
            o.height = o.node->formats[0].sizes[0].height;
        }
        const int fd = nextFd_++;
        fds_[fd] = std::move(o);
        if (readWrite) log_.push_back("open " + path);
        return fd;
    }

    void close(int fd) override {
        std::lock_guard lock(mutex_);
        if (fds_.count(fd) && fds_[fd].readWrite) log_.push_back("close");
        fds_.erase(fd);
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard lock(mutex_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        return handle(it->second, request, arg);
    }

    void* mmap(int fd, size_t length, int64_t offset) override {
        std::lock_guard lock(mutex_);
        Open& o = fds_.at(fd);
        const size_t index = size_t(offset >> 16);
        if (index >= o.buffers.size() || length > o.buffers[index].size()) return nullptr;
        ++mapped_;
        return o.buffers[index].data();
    }
    void munmap(void*, size_t) override {
        std::lock_guard lock(mutex_);
        --mapped_;
    }

    WaitResult wait(int fd, int wakeFd, int timeoutMs) override {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            pollfd wake{wakeFd, POLLIN, 0};
            if (::poll(&wake, 1, 2) > 0) return WaitResult::woken;
            {
                std::lock_guard lock(mutex_);
                if (unplugged_) return WaitResult::failed;
                const Open& o = fds_.at(fd);
                if (o.streaming && !frames_.empty() && !o.queued.empty()) return WaitResult::readable;
            }
            if (std::chrono::steady_clock::now() >= until) return WaitResult::timedOut;
        }
    }

    std::vector<std::string> listDirectory(const std::string& path) override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        auto add = [&](const std::string& full) {
            const size_t slash = full.rfind('/');
            if (full.substr(0, slash) == path) names.push_back(full.substr(slash + 1));
        };
        for (const auto& [p, n] : nodes_) add(p);
        for (const auto& [p, t] : links_) add(p);
        return names;
    }
    std::optional<std::string> resolveLink(const std::string& path) override {
        std::lock_guard lock(mutex_);
        auto it = links_.find(path);
        if (it == links_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> readTextFile(const std::string& path) override {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }

private:
    struct Open {
        FakeNode* node = nullptr;
        bool readWrite = true;
        uint32_t fourcc = 0, width = 0, height = 0;
        std::vector<std::vector<uint8_t>> buffers;
        std::deque<uint32_t> queued;
        bool streaming = false;
    };

    static uint32_t bytesPerLine(uint32_t fourcc, uint32_t width) {
        if (fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_UYVY) return width * 2;
        if (fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_H264) return 0;
        return width;
    }
    static uint32_t imageSize(uint32_t fourcc, uint32_t width, uint32_t height) {
        if (fourcc == V4L2_PIX_FMT_NV12 || fourcc == V4L2_PIX_FMT_YUV420) return width * height * 3 / 2;
        return std::max<uint32_t>(width * 2, 1) * height;
    }

    template <size_t N>
    static void copyField(uint8_t (&field)[N], const std::string& text) {
        std::memset(field, 0, N);
        std::memcpy(field, text.data(), std::min(text.size(), N - 1));
    }

    static void fillFormat(const Open& o, v4l2_format& f) {
        f.fmt.pix.pixelformat = o.fourcc;
        f.fmt.pix.width = o.width;
        f.fmt.pix.height = o.height;
        f.fmt.pix.bytesperline = bytesPerLine(o.fourcc, o.width);
        f.fmt.pix.sizeimage = imageSize(o.fourcc, o.width, o.height);
    }

    const FakeFormat* format(const Open& o, uint32_t fourcc) {
        for (const FakeFormat& f : o.node->formats)
            if (f.fourcc == fourcc) return &f;
        return nullptr;
    }

    int handle(Open& o, unsigned long request, void* arg) {
        FakeNode& n = *o.node;
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            copyField(cap->driver, n.driver);
            copyField(cap->card, n.card);
            copyField(cap->bus_info, n.bus);
            cap->device_caps = n.deviceCaps;
            cap->capabilities = kCaptureNodeCaps | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= n.formats.size()) return -EINVAL;
            d->pixelformat = n.formats[d->index].fourcc;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            const FakeFormat* f = format(o, s->pixel_format);
            if (!f || s->index >= f->sizes.size()) return -EINVAL;
            const FakeSize& size = f->sizes[s->index];
            if (size.stepwise) {
                s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                s->stepwise = {32, size.width, 2, 32, size.height, 2};
            } else {
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete = {size.width, size.height};
            }
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* iv = static_cast<v4l2_frmivalenum*>(arg);
            const FakeFormat* f = format(o, iv->pixel_format);
            if (!f) return -EINVAL;
            for (const FakeSize& size : f->sizes) {
                if (size.width != iv->width || size.height != iv->height) continue;
                if (iv->index >= size.intervals.size()) return -EINVAL;
                const FakeInterval& i = size.intervals[iv->index];
                iv->type = i.type;
                if (i.type == V4L2_FRMIVAL_TYPE_DISCRETE) iv->discrete = i.discrete;
                else iv->stepwise = {i.min, i.max, i.step};
                return 0;
            }
            return -EINVAL;
        }
        case VIDIOC_S_FMT: {
            if (n.sFmtErrno) return -n.sFmtErrno;
            auto* f = static_cast<v4l2_format*>(arg);
            o.fourcc = f->fmt.pix.pixelformat;
            o.width = f->fmt.pix.width;
            o.height = f->fmt.pix.height;
            log_.push_back("S_FMT " + fourccText(o.fourcc) + " " + std::to_string(o.width) + "x" + std::to_string(o.height));
            fillFormat(o, *f);
            return 0;
        }
        case VIDIOC_G_FMT:
            fillFormat(o, *static_cast<v4l2_format*>(arg));
            return 0;
        case VIDIOC_S_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            const v4l2_fract& t = p->parm.capture.timeperframe;
            log_.push_back("S_PARM " + std::to_string(t.numerator) + "/" + std::to_string(t.denominator));
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            log_.push_back("REQBUFS " + std::to_string(r->count));
            if (r->count == 0) {
                o.buffers.clear();
                return 0;
            }
            if (n.reqbufsErrno) return -n.reqbufsErrno;
            o.buffers.assign(r->count, std::vector<uint8_t>(imageSize(o.fourcc, o.width, o.height)));
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= o.buffers.size()) return -EINVAL;
            b->length = uint32_t(o.buffers[b->index].size());
            b->m.offset = b->index << 16;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= o.buffers.size()) return -EINVAL;
            o.queued.push_back(b->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            if (unplugged_) return -ENODEV;
            if (!o.streaming || frames_.empty() || o.queued.empty()) return -EAGAIN;
            auto* b = static_cast<v4l2_buffer*>(arg);
            b->index = o.queued.front();
            o.queued.pop_front();
            std::vector<uint8_t>& memory = o.buffers[b->index];
            const std::vector<uint8_t>& payload = frames_.front();
            const size_t n = std::min(payload.size(), memory.size());
            std::memcpy(memory.data(), payload.data(), n);
            b->bytesused = uint32_t(n);
            b->flags = 0;
            frames_.pop_front();
            return 0;
        }
        case VIDIOC_STREAMON:
            log_.push_back("STREAMON");
            if (n.streamonErrno) return -n.streamonErrno;
            o.streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            log_.push_back("STREAMOFF");
            o.streaming = false;
            o.queued.clear();
            return 0;
        default:
            return -ENOTTY;
        }
    }

    std::mutex mutex_;
    std::map<std::string, FakeNode> nodes_;
    std::map<std::string, std::string> links_;
    std::map<std::string, std::string> files_;
    std::map<int, Open> fds_;
    std::deque<std::vector<uint8_t>> frames_;
    std::vector<std::string> log_;
    size_t mapped_ = 0;
    bool unplugged_ = false;
    int nextFd_ = 100;
};

}  // namespace orvo::v4l2::testing
