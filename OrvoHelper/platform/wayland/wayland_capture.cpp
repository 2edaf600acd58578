#include "platform/wayland/wayland_capture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "orvo/thread_annotations.h"

#include "platform/capture_outputs.h"
#include "platform/linux/desktop_capture_stream.h"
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

// The screen cast and the system audio of one start.
struct WaylandRunning : DesktopCaptureStream::Running {
    ScreenCast cast;
    std::unique_ptr<pulse::SystemAudioStream> audio;

    void stop() override {
        cast.stop();
        if (audio) audio->stop();
    }
};

class WaylandCaptureStream final : public DesktopCaptureStream {
public:
    WaylandCaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                         std::weak_ptr<CaptureStreamDelegate> delegate, Executor& executor)
        : DesktopCaptureStream(filter, config, std::move(delegate), executor,
                               {"Wayland", "orvo.wlerror", "orvo.wlstop"}) {}

private:
    std::unique_ptr<Running> start(const std::shared_ptr<StreamErrorSink>& errors) override {
        auto running = std::make_unique<WaylandRunning>();
        const bool pictures = outputs()->has(SampleKind::screen);
        ScreenCast& cast = running->cast;
        if (pictures) {
            // The user's choice first: a refused chooser starts nothing.
            const bool window = filter().kind == ContentFilter::Kind::window;
            if (auto chosen = window ? std::dynamic_pointer_cast<ChosenWindow>(filter().window.chosen) : nullptr)
                if (auto picked = chosen->take()) cast = std::move(*picked);
            if (!cast.portal) {
                if (window)
                    cast.choose(TokenKey::forWindow(filter().window.windowID), ScreenCastRequest::Source::window, true);
                else
                    cast.choose(TokenKey::forDisplay(outputNameFor(filter().display.displayID)),
                                ScreenCastRequest::Source::monitor, config().showsCursor);
            }
        }
        // Sound before pictures, as on X11: its start waits for the sound server's first sound,
        // and the recording's session starts with the first picture, so the file begins when
        // both flow rather than with pictures over silence.
        if (config().capturesAudio && outputs()->has(SampleKind::audio)) {
            // The sound server is another service than the compositor: the pictures go on.
            running->audio = makeSystemAudio(errors, [errors, pictures](const std::string& text) {
                if (pictures) errors->reportAudio(text);
                else errors->report(text);
            });
            try {
                running->audio->start();
            } catch (...) {
                cast.stop();
                throw;
            }
        }
        if (pictures) {
            const CMTime interval = config().minimumFrameInterval.isNumeric() ? config().minimumFrameInterval
                                                                              : CMTime::make(1, 60);
            try {
                cast.startVideo(config().showsCursor, int(config().width), int(config().height), interval,
                                [outputs = outputs()](const SampleBuffer& s) { outputs->deliver(s, SampleKind::screen); },
                                [errors](const std::string& text) { errors->report(text); });
            } catch (...) {
                running->stop();
                throw;
            }
        }
        return running;
    }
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
    return std::make_shared<WaylandCaptureStream>(filter, config, std::move(delegate), executor_);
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
