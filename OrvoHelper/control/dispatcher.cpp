// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include "control/dispatcher.h"

#include <cstdint>
#include <string>

#include "catalog/window_outline.h"
#include "platform/log.h"
#include "platform/platform_error.h"
#include "protocol/parent_texts.h"

namespace orvo {
namespace {

// Identifiers the window system defines as 32-bit unsigned; anything else can name nothing.
class InvalidIdentifier : public std::exception {
public:
    InvalidIdentifier(const char* what, int64_t value)
        : message_(std::string("Invalid ") + what + " ID: " + std::to_string(value)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

std::optional<uint32_t> toIdentifier(const std::optional<int64_t>& v, const char* what) {
    if (!v) return std::nullopt;
    if (*v < 0 || *v > int64_t(UINT32_MAX)) throw InvalidIdentifier(what, *v);
    return uint32_t(*v);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

Color resolveColor(const Command& c, const Logger& log) {
    std::optional<Color> color;
    if (c.highlightColor) {
        log.info("DEBUG: Using custom color: " + *c.highlightColor);
        color = colorFromHexString(*c.highlightColor);
    } else {
        log.info("DEBUG: Using default blue color");
    }
    return color.value_or(Color::systemBlue());
}

// "highlight-window" and "highlight-display": the same steps with their own texts.
void highlight(ScreenRecorder& rec, const Command& c, const Logger& log, bool display) {
    const char* noun = display ? "Display" : "Window";
    std::string cmd = display ? "highlight-display" : "highlight-window";
    log.info("DEBUG: Starting " + cmd + " command");
    const std::optional<int64_t>& id = display ? c.highlightDisplay : c.highlightWindow;
    if (!id) {
        log.error(std::string("DEBUG: No ") + (display ? "display" : "window") + " ID provided in " + cmd + " command");
        throw RecorderError(display ? RecorderErrorCode::noDisplay : RecorderErrorCode::noWindow);
    }
    log.info(std::string("DEBUG: ") + noun + " ID to highlight: " + std::to_string(*id));
    Color color = resolveColor(c, log);
    const char* show = display ? "showDisplayOutline()" : "showOutline()";
    log.info(std::string("DEBUG: About to call getWindowOutline().") + show);
    if (display)
        rec.getWindowOutline()->showDisplayOutline(*id, color);
    else
        rec.getWindowOutline()->showOutline(*id, color);
    log.info(std::string("DEBUG: ") + show + " call completed");
    rec.sendResponse(Response::withState(parent::kHighlight, parent::kHighlightActive));
}

void run(ScreenRecorder& rec, const Command& c, const Logger& log) {
    const std::string& cmd = c.cmd;
    if (cmd == "start") {
        bool cam = c.includeCamera.value_or(false);
        rec.sink().printLine(std::string("COMMAND RECEIVED: includeCamera = ") + boolText(cam));
        rec.sendResponse(Response::debug(std::string("Received start command - includeCamera: ") + boolText(cam)));
        StartOptions o;
        o.displayID = toIdentifier(c.display, "display");
        o.windowID = toIdentifier(c.window, "window");
        o.outputPath = c.outfile;
        o.includeMic = c.includeMic.value_or(true);
        o.includeSystemAudio = c.includeSystemAudio.value_or(true);
        o.includeCamera = cam;
        o.cameraPosition = c.cameraPosition.value_or("bottomRight");
        o.cameraSize = c.cameraSize.value_or("small");
        o.streamUrl = c.streamUrl;
        o.streamMode = c.streamMode;
        o.segmentDuration = c.segmentDuration;
        o.audioOnly = c.audioOnly.value_or(false);
        rec.startRecording(o);
    } else if (cmd == "stop") {
        rec.stopRecording();
    } else if (cmd == "pause") {
        rec.pauseRecording();
    } else if (cmd == "resume") {
        rec.resumeRecording();
    } else if (cmd == "query-level") {
        // Levels are reported by the level timer.
    } else if (cmd == "list-displays") {
        Response r;
        r.type = parent::kDisplays;
        r.displays = rec.listDisplays();
        rec.sendResponse(r);
    } else if (cmd == "list-windows") {
        log.info("DEBUG: Starting list-windows command");
        Response r;
        r.type = parent::kWindows;
        r.windows = rec.listWindows();
        log.info("DEBUG: listWindows completed, found " + std::to_string(r.windows->size()) + " windows");
        rec.sendResponse(r);
    } else if (cmd == "toggle-mic") {
        rec.toggleMicrophone(c.enabled.value_or(true), c.micDeviceId);
    } else if (cmd == "switch-mic") {
        if (!c.micDeviceId) return rec.sendResponse(Response::errorResponse("switch-mic requires micDeviceId"));
        rec.switchMicrophone(*c.micDeviceId);
    } else if (cmd == "toggle-camera") {
        rec.toggleCamera(c.enabled.value_or(true), c.cameraPosition, c.cameraSize, c.cameraDeviceId);
    } else if (cmd == "switch-camera") {
        if (!c.cameraDeviceId)
            return rec.sendResponse(Response::errorResponse("switch-camera requires cameraDeviceId"));
        rec.switchCamera(*c.cameraDeviceId);
    } else if (cmd == "toggle-system-audio") {
        rec.toggleSystemAudio(c.enabled.value_or(true));
    } else if (cmd == "list-camera-devices") {
        log.info("DEBUG: Starting list-camera-devices command");
        Response r;
        r.type = parent::kVideoDevices;
        r.videoDevices = rec.listCameraDevices();
        log.info("DEBUG: listCameraDevices completed, found " + std::to_string(r.videoDevices->size()) + " devices");
        rec.sendResponse(r);
    } else if (cmd == "list-audio-devices") {
        log.info("DEBUG: Starting list-audio-devices command");
        Response r;
        r.type = parent::kAudioDevices;
        r.audioDevices = rec.listAudioDevices();
        log.info("DEBUG: listAudioDevices completed, found " + std::to_string(r.audioDevices->size()) + " devices");
        rec.sendResponse(r);
    } else if (cmd == "get-display-thumbnail" || cmd == "get-window-thumbnail") {
        bool display = cmd == "get-display-thumbnail";
        log.info(display ? "DEBUG: Starting get-display-thumbnail command" : "DEBUG: Starting get-window-thumbnail command");
        const auto& id = display ? c.display : c.window;
        if (!id) {
            log.error(display ? "DEBUG: No display ID provided in thumbnail command"
                              : "DEBUG: No window ID provided in window thumbnail command");
            throw RecorderError(display ? RecorderErrorCode::noDisplay : RecorderErrorCode::noWindow);
        }
        log.info(std::string(display ? "DEBUG: Display ID for thumbnail: " : "DEBUG: Window ID for thumbnail: ") +
                 std::to_string(*id));
        int64_t width = c.width.value_or(900);
        log.info(std::string(display ? "DEBUG: Thumbnail width: " : "DEBUG: Window thumbnail width: ") +
                 std::to_string(width));
        uint32_t ident = *toIdentifier(id, display ? "display" : "window");
        Response r;
        r.type = parent::kThumbnail;
        if (display) {
            log.info("DEBUG: About to call generateDisplayThumbnail");
            r.thumbnail = rec.generateDisplayThumbnail(ident, width);
            log.info("DEBUG: generateDisplayThumbnail completed successfully");
        } else {
            log.info("DEBUG: About to call generateWindowThumbnail");
            r.thumbnail = rec.generateWindowThumbnail(ident, width);
            log.info("DEBUG: generateWindowThumbnail completed successfully");
        }
        rec.sendResponse(r);
    } else if (cmd == "highlight-window") {
        highlight(rec, c, log, false);
    } else if (cmd == "hide-highlight") {
        log.info("DEBUG: hide-highlight command called");
        rec.getWindowOutline()->hideOutline();
        rec.sendResponse(Response::withState(parent::kHighlight, parent::kHighlightHidden));
    } else if (cmd == "highlight-display") {
        highlight(rec, c, log, true);
    } else {
        rec.sendResponse(Response::errorResponse("Unknown command: " + cmd));
    }
}

const char* errorTypeName(const std::exception& e) {
    if (dynamic_cast<const RecorderError*>(&e)) return "RecorderError";
    if (auto* d = dynamic_cast<const DomainError*>(&e)) return d->domain().c_str();
    if (dynamic_cast<const PlatformError*>(&e)) return "PlatformError";
    if (dynamic_cast<const InvalidIdentifier*>(&e)) return "InvalidIdentifier";
    return "std::exception";
}

}  // namespace

void dispatchCommand(ScreenRecorder& recorder, const Command& command) {
    const Logger& log = recorderLog();
    log.info("DEBUG: Starting to process command: " + command.cmd);
    try {
        run(recorder, command, log);
    } catch (const std::exception& e) {
        log.error(std::string("DEBUG: Exception caught in command processing: ") + e.what());
        log.error(std::string("DEBUG: Error type: ") + errorTypeName(e));
        log.error(std::string("DEBUG: Error localized description: ") + e.what());
        recorder.sendResponse(Response::errorResponse(e.what()));
    }
}

}  // namespace orvo
