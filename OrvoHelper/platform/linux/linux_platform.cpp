#include "platform/linux/linux_platform.h"


#include "orvo/thread_annotations.h"
#include "platform/linux/desktop_platform.h"
#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_device_services.h"
#include "platform/linux/v4l2_camera.h"
#include "platform/linux/v4l2_camera_devices.h"
#include "platform/linux/x11_capture_stream.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_screenshots.h"
#include "platform/linux/x11_shareable_content.h"
#include "platform/platform_error.h"

namespace orvo {
namespace {

class X11CaptureService : public CaptureService {
public:
    explicit X11CaptureService(Executor& executor) : executor_(executor) {}

    ShareableContent shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override {
        MutexLock lock(mutex_);
        // A server restart breaks the connection; one fresh attempt before giving up.
        for (int attempt = 0;; ++attempt) {
            try {
                x11::Connection& c = connection();
                ShareableContent content;
                x11::DisplayList displays = x11::queryDisplays(c);
                content.displays = std::move(displays.displays);
                content.windows = x11::queryWindows(c, excludingDesktopWindows, onScreenWindowsOnly);
                return content;
            } catch (const PlatformError&) {
                bool broken = conn_ && conn_->hasError();
                conn_.reset();
                if (!broken || attempt > 0) throw;
            }
        }
    }

    uint32_t mainDisplayID() override {
        MutexLock lock(mutex_);
        try {
            return x11::queryDisplays(connection()).mainDisplayID;
        } catch (const PlatformError&) {
            conn_.reset();
            return 0;
        }
    }

    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                              std::weak_ptr<CaptureStreamDelegate> delegate) override {
        return linuxbackend::makeX11CaptureStream(filter, config, std::move(delegate), executor_);
    }

private:
    // A server that stopped answering (hung, or gone with its socket still held) is an error
    // now, not a wait for ever.
    x11::Connection& connection() {
        if (conn_ && !conn_->hasError() && !conn_->answersWithin(x11::Connection::kAnswerTimeout)) {
            conn_.reset();
            throw PlatformError("The X server does not answer", "X11", 3);
        }
        if (!conn_ || conn_->hasError()) {
            conn_.reset();
            conn_ = std::make_unique<x11::Connection>();
        }
        return *conn_;
    }

    Executor& executor_;
    Mutex mutex_;
    std::unique_ptr<x11::Connection> conn_;
};

}  // namespace

std::shared_ptr<Platform> makeLinuxPlatform(Executor& executor) {
    return std::make_shared<DesktopPlatform<X11CaptureService, x11::Screenshots>>("linux", executor);
}

bool linuxPlatformAvailable() {
    try {
        x11::Connection x;
    } catch (const PlatformError&) {
        return false;
    }
    return pulse::serverAnswers(std::chrono::milliseconds(1000));
}

}  // namespace orvo
