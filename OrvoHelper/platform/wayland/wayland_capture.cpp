#include "platform/wayland/wayland_capture.h"

#include <pthread.h>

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
#include "platform/thread_reaper.h"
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
    ScreenCastStream stream;
    std::unique_ptr<PipeWireVideoStream> video;

    // The portal's part: blocks while the chooser is up.
    void choose(const TokenKey& key, ScreenCastRequest::Source source, bool showCursor) {
        portal = std::make_unique<ScreenCastSession>();
        ScreenCastRequest request;
        request.source = source;
        request.showCursor = showCursor;
        request.restoreToken = loadRestoreToken(key);
        stream = portal->start(request);
        storeRestoreToken(key, portal->restoreToken());
    }

    void startVideo(bool showCursor, int width, int height, CMTime interval, PipeWireVideoStream::Deliver deliver,
                    PipeWireVideoStream::Failed failed) {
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

// A window the user picked in the chooser before the recording's size was known: its open portal
// session, handed to the one stream that starts with it.
class ChosenWindow : public ChosenSource {
public:
    explicit ChosenWindow(std::unique_ptr<ScreenCast> cast) : cast_(std::move(cast)) {}
    ~ChosenWindow() override {
        if (cast_) cast_->stop();
    }
    std::unique_ptr<ScreenCast> take() {
        MutexLock lock(m_);
        return std::move(cast_);
    }

private:
    Mutex m_;
    std::unique_ptr<ScreenCast> cast_ ORVO_GUARDED_BY(m_);
};

class WaylandCaptureStream : public CaptureStream, public std::enable_shared_from_this<WaylandCaptureStream> {
public:
    WaylandCaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                         std::weak_ptr<CaptureStreamDelegate> delegate)
        : filter_(filter), config_(config), delegate_(std::move(delegate)), outputs_(std::make_shared<CaptureOutputs>()) {}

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
        auto errors = std::make_shared<StreamErrorSink>(weak_from_this(), delegate_, outputs_, "Wayland", "orvo.wlerror");
        std::shared_ptr<CaptureOutputs> outputs = outputs_;
        auto cast = std::make_unique<ScreenCast>();
        std::unique_ptr<pulse::SystemAudioStream> audio;

        const bool pictures = outputs_->has(SampleKind::screen);
        if (pictures) {
            const bool window = filter_.kind == ContentFilter::Kind::window;
            if (auto chosen = window ? std::dynamic_pointer_cast<ChosenWindow>(filter_.window.chosen) : nullptr)
                if (auto picked = chosen->take()) cast = std::move(picked);
            if (!cast->portal) {
                if (window)
                    cast->choose(TokenKey::forWindow(filter_.window.windowID), ScreenCastRequest::Source::window, true);
                else
                    cast->choose(TokenKey::forDisplay(outputNameFor(filter_.display.displayID)),
                                 ScreenCastRequest::Source::monitor, config_.showsCursor);
            }
            const CMTime interval = config_.minimumFrameInterval.isNumeric() ? config_.minimumFrameInterval
                                                                             : CMTime::make(1, 60);
            try {
                cast->startVideo(config_.showsCursor, int(config_.width), int(config_.height), interval,
                                 [outputs](const SampleBuffer& s) { outputs->deliver(s, SampleKind::screen); },
                                 [errors](const std::string& text) { errors->report(text); });
            } catch (...) {
                cast->stop();
                throw;
            }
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
        std::shared_ptr<WaylandCaptureStream> self = shared_from_this();
        joinLater(std::thread([self, completion = std::move(completion)] {
            pthread_setname_np(pthread_self(), "orvo.wlstop");
            bool wasRunning;
            {
                MutexLock lock(self->lifecycle_);
                wasRunning = self->running_;
                self->stopLocked();
            }
            if (completion)
                completion(wasRunning ? std::nullopt : std::optional<std::string>("The stream is not capturing"));
        }));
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

std::optional<CaptureWindow> WaylandCaptureService::chooseWindow(uint32_t windowID) {
    auto cast = std::make_unique<ScreenCast>();
    // The cursor mode is fixed here, before the recording's configuration exists: recordings
    // show the pointer.
    cast->choose(TokenKey::forWindow(windowID), ScreenCastRequest::Source::window, true);
    CaptureWindow window;
    window.windowID = windowID;
    // The portal tells the window's size in pixels, not where it is. Its frame is given in the
    // first output's units, so the recording's size comes out as the pictures' own.
    double scale = 1.0;
    try {
        std::vector<Output> outputs = queryOutputs();
        if (!outputs.empty() && outputs[0].logicalWidth > 0 && outputs[0].pixelWidth > 0)
            scale = double(outputs[0].pixelWidth) / outputs[0].logicalWidth;
    } catch (const PlatformError&) {
    }
    const double w = cast->stream.width > 0 ? cast->stream.width : 1920;
    const double h = cast->stream.height > 0 ? cast->stream.height : 1080;
    window.frame = Rect{0, 0, w / scale, h / scale};
    window.chosen = std::make_shared<ChosenWindow>(std::move(cast));
    return window;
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
    return std::make_shared<WaylandCaptureStream>(filter, config, std::move(delegate));
}

PixelBufferRef WaylandScreenshots::captureDisplay(const CaptureDisplay& display) {
    const TokenKey key = TokenKey::forDisplay(outputNameFor(display.displayID));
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
        cast.choose(key, ScreenCastRequest::Source::monitor, false);
        cast.startVideo(
            false, int(display.width), int(display.height), CMTime::make(1, 30),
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
