// "start": claim the recorder, choose display or window capture, build the writer, the
// capture streams and the microphone, then start capture and level reporting.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include <algorithm>
#include <cstdio>

#include "audio/microphone_capture.h"
#include "platform/log.h"
#include "platform/platform_error.h"
#include "recorder/capture_geometry.h"
#include "recorder/screen_recorder.h"
#include "recorder/stream_output.h"
#include "protocol/parent_texts.h"

namespace orvo {
namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles)
        if (text.find(n) != std::string::npos) return true;
    return false;
}

}  // namespace

void ScreenRecorder::startRecording(const StartOptions& o) {
    const Logger& log = recorderLog();
    // The recorder's from the claim on (its mode and camera slot are asked of it), it takes samples
    // only once opened below; every failure before that is the session's end and nothing else.
    auto session = std::make_shared<Recording>(sessionServices(), o.audioOnly, o.outputPath);
    {
        MutexLock lock(stateLock_);
        if (state_ != RecorderState::Case::idle) throw RecorderError(RecorderErrorCode::alreadyRecording);
        state_.value = RecorderState::Case::preparing;
        session_ = session;
    }
    closeIdleCamera();

    microphone_->setEnabled(o.includeMic);
    isSystemAudioEnabled_ = o.includeSystemAudio;
    const bool cameraEnabled = o.includeCamera && !o.audioOnly;
    session->camera().update([&](CameraBubbleState& s) { s.isCameraEnabled = cameraEnabled; });
    log.info(std::string("startRecording: Initialized toggle flags - mic: ") + (o.includeMic ? "1" : "0") +
             ", systemAudio: " + (o.includeSystemAudio ? "1" : "0") + ", camera: " + (cameraEnabled ? "1" : "0"));

    sendResponse(Response::debug("Checking streaming setup - URL: " + o.streamUrl.value_or("nil") +
                                 ", mode: " + o.streamMode.value_or("nil")));
    if (!o.streamUrl || o.audioOnly || !o.streamMode) {
        sendResponse(Response::debug("No streaming setup - URL or mode is nil"));
    } else {
        sendResponse(Response::debug("Setting up streaming - URL: " + *o.streamUrl + ", mode: " + *o.streamMode));
        try {
            session->setupStreaming(*o.streamUrl, *o.streamMode, o.segmentDuration);
            sendResponse(Response::debug("Streaming setup completed successfully"));
        } catch (const std::exception& e) {
            // The recording goes on without (the rest of) live streaming.
            sendResponse(Response::debug(std::string("Streaming setup failed: ") + e.what()));
            log.error(std::string("Failed to setup streaming: ") + e.what());
        }
    }

    CaptureService& capture = platform().capture();
    auto contentFailed = [&](const PlatformError& e) {
        std::string d = e.what();
        if (containsAny(d, {"TCC", "declined", "permission"}))
            sendResponse(Response::errorResponse(parent::kScreenPermission));
        else
            sendResponse(Response::errorResponse(parent::kScreenContentFailedPrefix + d));
        abandonStart(session);
    };
    ShareableContent content;
    try {
        capture.requestScreenCaptureAccess();
        content = capture.shareableContent(false, true);
    } catch (const PlatformError& e) {
        contentFailed(e);
    }

    bool windowMode = o.windowID && !o.audioOnly;
    // A desktop that lists no windows (Wayland) lets the user pick one in its own dialog; a
    // dismissed dialog is a refused permission, as a failed content query.
    std::optional<CaptureWindow> chosenWindow;
    if (windowMode && std::none_of(content.windows.begin(), content.windows.end(),
                                   [&](const CaptureWindow& w) { return w.windowID == *o.windowID; })) {
        try {
            chosenWindow = capture.chooseWindow(*o.windowID);
        } catch (const PlatformError& e) {
            contentFailed(e);
        }
    }
    ContentFilter filter;
    const CaptureDisplay* display = nullptr;
    const CaptureWindow* window = chosenWindow ? &*chosenWindow : nullptr;
    try {
        if (!windowMode) {
            if (o.displayID) {
                for (const auto& d : content.displays)
                    if (d.displayID == *o.displayID) { display = &d; break; }
            } else if (!content.displays.empty()) {
                display = &content.displays.front();
            }
            if (!display) throw RecorderError(RecorderErrorCode::noDisplay);
            filter = ContentFilter::forDisplay(*display);
        } else {
            for (const auto& w : content.windows)
                if (!window && w.windowID == *o.windowID) { window = &w; break; }
            if (!window) throw RecorderError(RecorderErrorCode::noWindow);
            filter = ContentFilter::forWindow(*window);
        }
    } catch (const RecorderError&) {
        abandonStart(session);
    }

    StreamConfiguration config;
    if (windowMode) {
        WindowScale ws = windowScaleFactor(content.displays, window->frame);
        double scale = ws.factor;
        if (ws.containingDisplay) {
            char text[128];
            double found = ws.fromFirstDisplay ? 1.0 : scale;
            std::snprintf(text, sizeof text, "Window is on display %u with scale factor %f", *ws.containingDisplay, found);
            log.info(text);
        }
        if (ws.fromFirstDisplay) {
            char text[96];
            std::snprintf(text, sizeof text, "Using main display scale factor: %f", scale);
            log.info(text);
        }
        config.width = int64_t(window->frame.width * scale);
        config.height = int64_t(window->frame.height * scale);
        char text[128];
        std::snprintf(text, sizeof text, "Recording window with dimensions: %ldx%ld (scale factor: %f)",
                      long(config.width), long(config.height), scale);
        log.info(text);
    } else {
        config.width = display->width;
        config.height = display->height;
        if (o.displayID)
            log.info("Recording display with dimensions: " + std::to_string(config.width) + "x" +
                     std::to_string(config.height));
    }
    config.minimumFrameInterval = CMTime::make(1, 30);
    if (o.audioOnly) {
        config.width = 2;
        config.height = 2;
        config.minimumFrameInterval = CMTime::make(1, 1);
    }
    config.pixelFormat = kPixelFormatBGRA;
    config.scalesToFit = false;
    config.queueDepth = 5;
    config.capturesAudio = true;
    config.sampleRate = 48000;
    config.channelCount = 2;

    bool includeCamera = o.includeCamera && !o.audioOnly;
    sendResponse(Response::debug(std::string("Camera settings - include: ") + boolText(includeCamera) +
                                 ", position: " + o.cameraPosition + ", size: " + o.cameraSize + ", rounded: true"));

    try {
        if (o.outputPath)
            session->setupWriter(config.width, config.height);
    } catch (...) {
        abandonStart(session);
    }

    startRecordingCamera(session->camera(), o, includeCamera);

    try {
        // The session is the streams' delegate and their outputs' receiver: stream errors and
        // samples go to it without passing through the recorder.
        const std::weak_ptr<CaptureStreamDelegate> delegate = session;
        auto mainStream = capture.makeStream(filter, config, delegate);
        auto mainOutput = std::make_shared<StreamOutput>(session);
        if (!o.audioOnly) mainStream->addStreamOutput(mainOutput, SampleKind::screen);
        if (!windowMode) mainStream->addStreamOutput(mainOutput, SampleKind::audio);

        std::shared_ptr<CaptureStream> sideStream;
        std::shared_ptr<StreamOutputReceiver> sideOutput;
        if (windowMode) {
            Rect frame = chosenWindow ? chosenWindow->frame : Rect{};
            for (const auto& w : content.windows)
                if (w.windowID == *o.windowID) frame = w.frame;
            const CaptureDisplay* best = audioDisplayForWindow(content.displays, frame);
            if (best) {
                StreamConfiguration audioConfig;
                audioConfig.width = 2;
                audioConfig.height = 2;
                audioConfig.minimumFrameInterval = CMTime::make(1, 1);
                audioConfig.capturesAudio = true;
                audioConfig.sampleRate = 48000;
                audioConfig.channelCount = 2;
                sideStream = capture.makeStream(ContentFilter::forDisplay(*best), audioConfig, delegate);
                sideOutput = std::make_shared<StreamOutput>(session);
                sideStream->addStreamOutput(sideOutput, SampleKind::audio);
                log.info("Created separate display-level audio stream for window capture");
            } else {
                log.error("No display found for window; falling back to window-only audio");
                mainStream->addStreamOutput(mainOutput, SampleKind::audio);
            }
        }
        session->setCapture(mainStream, mainOutput, sideStream, sideOutput);
    } catch (...) {
        abandonStart(session);
    }

    if (o.includeMic) {
        try {
            // The recording borrows the recorder's mixer until its end; one that writes both
            // sources mixed starts from a fresh one.
            microphone_->prepareMixer(o.outputPath && o.includeSystemAudio);
            microphone_->setup(std::nullopt);
        } catch (...) {
            abandonStart(session);
        }
    }

    {
        MutexLock lock(stateLock_);
        if (session_ != session) {
            // A shutdown's cleanup ended this session meanwhile; the process is exiting.
            log.info("startRecording: The recording was ended by a cleanup while it started");
            return;
        }
        state_.value = session->runningState();
        session->open();
    }
    try {
        session->startCapture();
    } catch (const PlatformError& e) {
        // Where the desktop asks the user at capture start (the Wayland portal's chooser), a
        // refusal is the same refused permission as a failed content query.
        if (containsAny(e.what(), {"TCC", "declined", "permission"})) sendResponse(Response::errorResponse(parent::kScreenPermission));
        abandonStart(session);
    } catch (...) {
        abandonStart(session);
    }

    // A stop may have ended this recording while its capture was starting; its timer stays off.
    bool current;
    {
        MutexLock lock(stateLock_);
        current = session_ == session && session->isAccepting();
    }
    if (current) session->startLevelMonitoring();
    sendResponse(Response::withState(parent::kStatus, parent::kStarted));
}

void ScreenRecorder::abandonStart(const std::shared_ptr<Recording>& session) {
    session->end(TeardownPlan::forFailedStart());
    becomeIdle();
    throw;
}

}  // namespace orvo
