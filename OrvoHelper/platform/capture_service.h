#pragma once
// Screen capture: the shareable-content query, content filters, stream configuration and
// capture streams that deliver sample buffers to their outputs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/media_time.h"
#include "platform/sample_buffer.h"

namespace orvo {

struct RunningApplication {
    std::string bundleIdentifier;
    std::string applicationName;
    int processID = 0;
};

struct CaptureDisplay {
    uint32_t displayID = 0;
    int64_t width = 0;   // pixels, as the capture service reports them
    int64_t height = 0;
    Rect frame;          // points, in global desktop coordinates
};

// A window the user already picked in the desktop's own dialog (Wayland's portal): the
// platform's hold on that choice until a stream made from it starts with it.
class ChosenSource {
public:
    virtual ~ChosenSource() = default;
};

struct CaptureWindow {
    uint32_t windowID = 0;
    std::optional<std::string> title;
    Rect frame;
    std::optional<RunningApplication> owningApplication;
    bool onScreen = true;
    std::shared_ptr<ChosenSource> chosen;  // only for a window from chooseWindow()
};

struct ShareableContent {
    std::vector<CaptureDisplay> displays;
    std::vector<CaptureWindow> windows;
};

struct ContentFilter {
    enum class Kind { display, window } kind = Kind::display;
    CaptureDisplay display;
    CaptureWindow window;
    static ContentFilter forDisplay(const CaptureDisplay& d) { return {Kind::display, d, {}}; }
    static ContentFilter forWindow(const CaptureWindow& w) { return {Kind::window, {}, w}; }
};

struct StreamConfiguration {
    int64_t width = 1920;
    int64_t height = 1080;
    CMTime minimumFrameInterval = CMTime::make(1, 60);
    uint32_t pixelFormat = 0x42475241;
    bool scalesToFit = true;
    int queueDepth = 3;
    bool showsCursor = true;
    bool capturesAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
};

// Receives samples; called on capture delivery threads, possibly several at once.
class StreamOutputReceiver {
public:
    virtual ~StreamOutputReceiver() = default;
    virtual void didOutputSampleBuffer(const SampleBuffer& sample, SampleKind kind) = 0;
};

class CaptureStream;

class CaptureStreamDelegate {
public:
    virtual ~CaptureStreamDelegate() = default;
    // The stream stopped on its own with an error; called on a capture thread.
    virtual void streamDidStopWithError(CaptureStream& stream, const std::string& errorDescription) = 0;
    // Only the stream's system audio stopped with an error (it comes from another service than
    // its pictures, which go on); called once per loss, on a capture thread. No audio sample
    // follows until streamAudioDidResume(); the stream is stopped as usual. A delegate that cannot
    // tell the two apart treats it as the whole stream stopping.
    virtual void streamAudioDidStopWithError(CaptureStream& stream, const std::string& errorDescription) {
        streamDidStopWithError(stream, errorDescription);
    }
    // The system audio lost before came back (from `source`); its samples follow again, stamped
    // at their own times. Called on a capture thread.
    virtual void streamAudioDidResume(CaptureStream& stream, const std::string& source) {}
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Outputs are held weakly. Throws PlatformError on failure.
    virtual void addStreamOutput(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind) = 0;
    // Blocks until capture runs; throws PlatformError when it cannot start.
    virtual void startCapture() = 0;
    // Asynchronous; the completion gets an error text or nothing, on another thread.
    virtual void stopCapture(std::function<void(std::optional<std::string>)> completion) = 0;
};

class CaptureService {
public:
    virtual ~CaptureService() = default;
    // Asks for capture permission; the answer is not relied on.
    virtual void requestScreenCaptureAccess() {}
    // Throws PlatformError with the service's description.
    virtual ShareableContent shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) = 0;
    virtual uint32_t mainDisplayID() = 0;
    // Where the content query lists no windows and the desktop lets the user pick one in its own
    // dialog (Wayland's ScreenCast portal): asks for that pick now, for the shell's `windowID`
    // (the number the choice is remembered under), and returns the window sized as its pictures
    // come, holding the choice for the stream. nullopt where windows are listed. Blocks while the
    // dialog is up; throws PlatformError (a dismissed dialog says "declined").
    virtual std::optional<CaptureWindow> chooseWindow(uint32_t windowID) { return std::nullopt; }
    virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                                      std::weak_ptr<CaptureStreamDelegate> delegate) = 0;
};

}  // namespace orvo
