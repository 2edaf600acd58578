#include "platform/linux/x11_capture_stream.h"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "orvo/thread_annotations.h"
#include "platform/capture_outputs.h"
#include "platform/host_clock.h"
#include "platform/linux/desktop_capture_stream.h"
#include "platform/linux/pulse_system_audio_stream.h"
#include "platform/linux/x11_frame_grabber.h"
#include "platform/log.h"
#include "platform/platform_error.h"
#include "platform/stream_error_sink.h"
#include "platform/thread_reaper.h"

namespace orvo::linuxbackend {
namespace {

std::chrono::nanoseconds intervalOf(const CMTime& t) {
    int64_t ns = t.isNumeric() ? hostNanosFromTime(t) : 0;
    return std::chrono::nanoseconds(ns > 0 ? ns : 1'000'000'000 / 60);
}

// The capture thread holds its worker, so a worker let go from inside a delivery lives on until
// its thread has returned.
class VideoWorker : public std::enable_shared_from_this<VideoWorker> {
public:
    VideoWorker(ContentFilter filter, StreamConfiguration config, std::shared_ptr<CaptureOutputs> outputs,
                std::shared_ptr<StreamErrorSink> errors)
        : filter_(std::move(filter)), config_(std::move(config)), outputs_(std::move(outputs)), errors_(std::move(errors)) {}

    ~VideoWorker() {
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                joinLater(std::move(thread_));
            else
                thread_.join();
        }
    }

    // Blocks until the grabber is set up; throws its PlatformError.
    void start() {
        std::promise<void> ready;
        std::future<void> started = ready.get_future();
        thread_ = std::thread([self = shared_from_this(), p = std::move(ready)]() mutable { self->run(p); });
        try {
            started.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }

    void requestStop() ORVO_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
    }

    void stopAndJoin() ORVO_EXCLUDES(mutex_) {
        requestStop();
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            joinLater(std::move(thread_));  // the last owner let go from inside a delivery
            return;
        }
        {
            // A capture waiting on an X server that stopped answering is woken by cutting its
            // connection: the stop must not wait for the server.
            MutexLock lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
            while (grabberFd_ >= 0 && cv_.wait_until(mutex_, deadline) == std::cv_status::no_timeout) {
            }
            if (grabberFd_ >= 0) ::shutdown(grabberFd_, SHUT_RDWR);
        }
        thread_.join();
    }

private:
    void run(std::promise<void>& ready) ORVO_EXCLUDES(mutex_) {
        pthread_setname_np(pthread_self(), "orvo.x11capture");
        std::unique_ptr<x11::FrameGrabber> grabber;
        try {
            grabber = std::make_unique<x11::FrameGrabber>(filter_, config_.showsCursor);
        } catch (...) {
            ready.set_exception(std::current_exception());
            return;
        }
        int width = config_.width > 0 ? int(config_.width) : grabber->sourceWidth();
        int height = config_.height > 0 ? int(config_.height) : grabber->sourceHeight();
        PixelBufferPool pool(width, height, size_t(std::max(config_.queueDepth, 1)) + 3,
                             [&grabber, width, height] { return grabber->makeBuffer(width, height); });
        const std::chrono::nanoseconds interval = intervalOf(config_.minimumFrameInterval);
        const CMTime duration = config_.minimumFrameInterval.isNumeric() ? config_.minimumFrameInterval
                                                                         : CMTime::make(1, 60);
        {
            MutexLock lock(mutex_);
            grabberFd_ = grabber->connectionFd();
        }
        // Before the grabber closes the socket, which stopAndJoin may cut until then.
        auto releaseFd = [this] {
            {
                MutexLock lock(mutex_);
                grabberFd_ = -1;
            }
            cv_.notify_all();
        };
        struct Release {
            std::function<void()> release;
            ~Release() { release(); }
        } releaseAtEnd{releaseFd};
        ready.set_value();

        bool first = true;
        uint64_t poolMisses = 0;
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            {
                MutexLock lock(mutex_);
                while (!stop_ && cv_.wait_until(mutex_, next) == std::cv_status::no_timeout) {
                }
                if (stop_) break;
            }
            x11::FrameGrabber::Status st = grabber->poll();
            if (st.error) {
                releaseFd();
                grabber.reset();
                errors_->report(*st.error);
                return;
            }
            CMTime pts = hostClockNow();
            if (!st.visible) {
                outputs_->deliver(SampleBuffer::screenFrame(nullptr, pts, duration, FrameStatus::blank),
                                  SampleKind::screen);
            } else if (!first && !st.changed) {
                // Nothing new on screen: an idle frame carries no image.
                outputs_->deliver(SampleBuffer::screenFrame(nullptr, pts, duration, FrameStatus::idle),
                                  SampleKind::screen);
            } else if (PixelBufferRef buffer = pool.acquire()) {
                if (grabber->grab(*buffer)) {
                    first = false;
                    outputs_->deliver(SampleBuffer::screenFrame(std::move(buffer), pts, duration, FrameStatus::complete),
                                      SampleKind::screen);
                }
            } else if (poolMisses++ % 300 == 0) {
                // Consumers hold every buffer: skip this frame rather than allocate or wait.
                recorderLog().error("X11 capture: all frame buffers are in use, frame dropped");
            }
            next += interval;
            auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;  // fell behind: skip the missed slots
        }
    }

    ContentFilter filter_;
    StreamConfiguration config_;
    std::shared_ptr<CaptureOutputs> outputs_;
    std::shared_ptr<StreamErrorSink> errors_;
    std::thread thread_;
    Mutex mutex_;
    std::condition_variable_any cv_;
    bool stop_ ORVO_GUARDED_BY(mutex_) = false;
    int grabberFd_ ORVO_GUARDED_BY(mutex_) = -1;  // the grabber's socket while it is open
    static constexpr std::chrono::seconds kStopGrace{2};
};

// The capture loop and the system audio of one start.
struct X11Running : DesktopCaptureStream::Running {
    std::shared_ptr<VideoWorker> video;
    std::unique_ptr<pulse::SystemAudioStream> audio;

    void stop() override {
        if (video) video->stopAndJoin();
        if (audio) audio->stop();
    }
};

class X11CaptureStream final : public DesktopCaptureStream {
public:
    X11CaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                     std::weak_ptr<CaptureStreamDelegate> delegate, Executor& executor)
        : DesktopCaptureStream(filter, config, std::move(delegate), executor, {"X11", "orvo.x11error", "orvo.x11stop"}) {}

private:
    std::unique_ptr<Running> start(const std::shared_ptr<StreamErrorSink>& errors) override {
        auto running = std::make_unique<X11Running>();
        // Sound first: its start waits for the sound server's first sound (up to a few seconds
        // on an idle sink), and the recording's session starts with the first picture, so the
        // file begins when both flow rather than with seconds of pictures before any sound.
        if (config().capturesAudio && outputs()->has(SampleKind::audio)) {
            // The sound server is another service than the X server: its pictures go on, and its
            // audio comes back with it. The delegate decides what a stream of audio alone losing
            // its audio means.
            running->audio = makeSystemAudio(errors, [errors](const std::string& text) { errors->reportAudio(text); });
            running->audio->start();
        }
        if (outputs()->has(SampleKind::screen)) {
            running->video = std::make_shared<VideoWorker>(filter(), config(), outputs(), errors);
            try {
                running->video->start();
            } catch (...) {
                running->video.reset();
                running->stop();
                throw;
            }
        }
        return running;
    }
};

}  // namespace

std::shared_ptr<CaptureStream> makeX11CaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                                                    std::weak_ptr<CaptureStreamDelegate> delegate, Executor& executor) {
    return std::make_shared<X11CaptureStream>(filter, config, std::move(delegate), executor);
}

}  // namespace orvo::linuxbackend
