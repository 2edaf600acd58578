#include "platform/wayland/wayland_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "orvo/thread_annotations.h"

#include "platform/capture_outputs.h"
#include "platform/linux/pulse_system_audio_stream.h"
#include "platform/log.h"
#include "platform/platform_error.h"
#include "platform/stream_error_sink.h"
#include "platform/wayland/pipewire_video_stream.h"
#include "platform/wayland/restore_tokens.h"
#include "platform/wayland/screencast_portal.h"
#include "platform/wayland/wayland_outputs.h"

namespace orvo::wayland {
namespace {

// Display IDs are the outputs' places in the registry, from 1; the output's name keys its token.
std::string outputNameFor(uint32_t displayID) {
    try {
        std::vector<Output> outputs = queryOutputs();
        if (displayID >= 1 && displayID <= outputs.size()) return outputs[displayID - 1].name;
    } catch (const PlatformError&) {
    }
    return "display-" + std::to_string(displayID);
}

// One portal session with its PipeWire stream: the chooser (or the restore token), then the
// consumer. The token the portal hands back replaces the kept one.
struct ScreenCast {
    std::unique_ptr<ScreenCastSession> portal;
    std::unique_ptr<PipeWireVideoStream> video;

    void start(const std::string& tokenKey, ScreenCastRequest::Source source, bool showCursor, int width,
               int height, CMTime interval, PipeWireVideoStream::Deliver deliver, PipeWireVideoStream::Failed failed) {
        portal = std::make_unique<ScreenCastSession>();
        ScreenCastRequest request;
        request.source = source;
        request.showCursor = showCursor;
        request.restoreToken = loadRestoreToken(tokenKey);
        ScreenCastStream stream = portal->start(request);
        storeRestoreToken(tokenKey, portal->restoreToken());
        if (width <= 0 || height <= 0) {
            width = stream.width > 0 ? stream.width : 1920;
            height = stream.height > 0 ? stream.height : 1080;
        }
        video = std::make_unique<PipeWireVideoStream>(width, height, interval, showCursor && !stream.cursorEmbedded,
                                                      std::move(deliver), std::move(failed));
        video->start(portal->openPipeWireRemote(), stream.nodeID);
    }

    void stop() {
        if (video) video->stop();
        video.reset();
        portal.reset();  // closes the portal session
    }
};

class WaylandCaptureStream : public CaptureStream, public std::enable_shared_from_this<WaylandCaptureStream> {
public:
    WaylandCaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                         std::weak_ptr<CaptureStreamDelegate> delegate, Executor& executor)
        : filter_(filter),
          config_(config),
          delegate_(std::move(delegate)),
          executor_(executor),
          outputs_(std::make_shared<CaptureOutputs>()) {}

    ~WaylandCaptureStream() override {
        MutexLock lock(lifecycle_);
        stopLocked();
    }

    void addStreamOutput(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind) override {
        if (!output) throw PlatformError("A stream output is required", "Wayland", 10);
        if (kind != SampleKind::screen && kind != SampleKind::audio)
            throw PlatformError("This capture stream delivers screen and audio samples only", "Wayland", 11);
        if (!outputs_->add(output, kind)) throw PlatformError("Too many outputs for one kind of sample", "Wayland", 13);
    }

    void startCapture() override {
        MutexLock lock(lifecycle_);
        if (running_) throw PlatformError("The stream is already capturing", "Wayland", 12);
        outputs_->reopen();
        auto errors = std::make_shared<StreamErrorSink>(executor_, weak_from_this(), delegate_, outputs_, "Wayland",
                                                        "orvo.wlerror");
        std::shared_ptr<CaptureOutputs> outputs = outputs_;
        auto cast = std::make_unique<ScreenCast>();
        std::unique_ptr<pulse::SystemAudioStream> audio;

        const bool pictures = outputs_->has(SampleKind::screen);
        if (pictures) {
            const bool window = filter_.kind == ContentFilter::Kind::window;
            const std::string key = window ? "window" : outputNameFor(filter_.display.displayID);
            const CMTime interval = config_.minimumFrameInterval.isNumeric() ? config_.minimumFrameInterval
                                                                             : CMTime::make(1, 60);
            cast->start(key, window ? ScreenCastRequest::Source::window : ScreenCastRequest::Source::monitor,
                        config_.showsCursor, int(config_.width), int(config_.height), interval,
                        [outputs](const SampleBuffer& s) { outputs->deliver(s, SampleKind::screen); },
                        [errors](const std::string& text) { errors->report(text); });
        }
        if (config_.capturesAudio && outputs_->has(SampleKind::audio)) {
            audio = std::make_unique<pulse::SystemAudioStream>(
                uint32_t(config_.sampleRate > 0 ? config_.sampleRate : 48000),
                uint32_t(config_.channelCount > 0 ? config_.channelCount : 2),
                [outputs](const SampleBuffer& s) { outputs->deliver(s, SampleKind::audio); },
                // The sound server is another service than the compositor: the pictures go on.
                [errors, pictures](const std::string& text) {
                    if (pictures) errors->reportAudio(text);
                    else errors->report(text);
                },
                [errors](const std::string& source) { errors->audioResumed(source); });
            try {
                audio->start();
            } catch (...) {
                cast->stop();
                throw;
            }
        }
        cast_ = std::move(cast);
        audio_ = std::move(audio);
        running_ = true;
    }

    void stopCapture(std::function<void(std::optional<std::string>)> completion) override {
        // Off the caller's stack: the stop joins the PipeWire loop, which may be the caller.
        executor_.post(
            [self = shared_from_this(), completion = std::move(completion)] {
                bool wasRunning;
                {
                    MutexLock lock(self->lifecycle_);
                    wasRunning = self->running_;
                    self->stopLocked();
                }
                if (completion)
                    completion(wasRunning ? std::nullopt : std::optional<std::string>("The stream is not capturing"));
            },
            "orvo.wlstop");
    }

private:
    void stopLocked() ORVO_REQUIRES(lifecycle_) {
        if (cast_) cast_->stop();
        if (audio_) audio_->stop();
        cast_.reset();
        audio_.reset();
        running_ = false;
    }

    ContentFilter filter_;
    StreamConfiguration config_;
    std::weak_ptr<CaptureStreamDelegate> delegate_;
    Executor& executor_;
    std::shared_ptr<CaptureOutputs> outputs_;
    Mutex lifecycle_;
    bool running_ ORVO_GUARDED_BY(lifecycle_) = false;
    std::unique_ptr<ScreenCast> cast_ ORVO_GUARDED_BY(lifecycle_);
    std::unique_ptr<pulse::SystemAudioStream> audio_ ORVO_GUARDED_BY(lifecycle_);
};

}  // namespace

ShareableContent WaylandCaptureService::shareableContent(bool, bool) {
    ShareableContent content;
    uint32_t id = 0;
    for (const Output& o : queryOutputs()) {
        CaptureDisplay d;
        d.displayID = ++id;
        d.width = o.pixelWidth;
        d.height = o.pixelHeight;
        d.frame = Rect{double(o.x), double(o.y), double(o.logicalWidth), double(o.logicalHeight)};
        content.displays.push_back(d);
    }
    // No Wayland compositor lists other applications' windows: a window is chosen in the portal.
    return content;
}

uint32_t WaylandCaptureService::mainDisplayID() {
    try {
        return queryOutputs().empty() ? 0 : 1;
    } catch (const PlatformError&) {
        return 0;
    }
}

std::shared_ptr<CaptureStream> WaylandCaptureService::makeStream(const ContentFilter& filter,
                                                                 const StreamConfiguration& config,
                                                                 std::weak_ptr<CaptureStreamDelegate> delegate) {
    return std::make_shared<WaylandCaptureStream>(filter, config, std::move(delegate), executor_);
}

PixelBufferRef WaylandScreenshots::captureDisplay(const CaptureDisplay& display) {
    const std::string key = outputNameFor(display.displayID);
    if (!loadRestoreToken(key)) {
        // Without a kept choice the portal would put its chooser up for a thumbnail.
        recorderLog().error("Screenshot failed: no screen-capture permission kept for this display yet; "
                            "record it once and choose it in the screen-share dialog");
        return nullptr;
    }
    Mutex m;
    std::condition_variable_any cv;
    PixelBufferRef frame;
    std::string failure;
    ScreenCast cast;
    try {
        cast.start(
            key, ScreenCastRequest::Source::monitor, false, int(display.width), int(display.height), CMTime::make(1, 30),
            [&](const SampleBuffer& s) {
                MutexLock lock(m);
                if (!frame && s.imageBuffer()) frame = s.imageBuffer();
                cv.notify_all();
            },
            [&](const std::string& text) {
                MutexLock lock(m);
                failure = text;
                cv.notify_all();
            });
        MutexLock lock(m);
        cv.wait_for(m, std::chrono::seconds(5), [&] { return frame || !failure.empty(); });
    } catch (const PlatformError& e) {
        failure = e.what();
    }
    cast.stop();
    if (!frame) recorderLog().error("Screenshot failed: " + (failure.empty() ? std::string("no picture from the screen cast") : failure));
    return frame;
}

PixelBufferRef WaylandScreenshots::captureWindow(const CaptureWindow&) {
    recorderLog().error("Screenshot failed: Wayland does not let an application read another's window");
    return nullptr;
}

}  // namespace orvo::wayland
