#pragma once
// The one recorder of the process. Operations live in the files named for them:
// recording start, sample routing, writer setup, pause/resume/stop, cleanup (recorder/),
// levels, microphone and audio toggles (audio/), lists and highlight (catalog/).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <atomic>

#include "control/response.h"
#include "orvo/audio_level_analyzer.h"
#include "platform/audio_services.h"
#include "platform/dispatch.h"
#include "platform/capture_service.h"
#include "platform/media_time.h"
#include "platform/movie_writer.h"
#include "platform/platform.h"
#include "recorder/recorder_state.h"

namespace orvo {

class WindowOutlineOverlay;
class StreamingOutput;
class CameraOverlay;
class RealtimeAudioMixer;

struct StartOptions {
    std::optional<uint32_t> displayID;
    std::optional<uint32_t> windowID;
    std::optional<std::string> outputPath;
    bool includeMic = true;
    bool includeSystemAudio = true;
    bool includeCamera = false;
    std::string cameraPosition = "bottomRight";
    std::string cameraSize = "small";
    std::optional<std::string> streamUrl;
    std::optional<std::string> streamMode;
    std::optional<int64_t> segmentDuration;
    bool audioOnly = false;
};

// A colour with components in 0...1.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    static Color systemBlue() { return {0.0, 122.0 / 255.0, 1.0, 1.0}; }
};

class ScreenRecorder : public CaptureStreamDelegate, public std::enable_shared_from_this<ScreenRecorder> {
public:
    explicit ScreenRecorder(std::shared_ptr<Platform> platform);
    ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    // Any thread; never fails to its caller.
    void sendResponse(const Response& response) const;

    // Recording. start and stop raise; the others answer for themselves.
    void startRecording(const StartOptions& options);
    void stopRecording();
    void pauseRecording();
    void resumeRecording();
    bool rejectCameraIfAudioOnly();

    // Mid-recording toggles and switches; they answer for themselves.
    void toggleMicrophone(bool enabled, const std::optional<std::string>& micDeviceId);
    void switchMicrophone(const std::string& micDeviceId);
    void toggleSystemAudio(bool enabled);
    void toggleCamera(bool enabled, const std::optional<std::string>& position,
                      const std::optional<std::string>& size, const std::optional<std::string>& cameraDeviceId);
    void switchCamera(const std::string& cameraDeviceId);

    // Catalog.
    std::vector<DisplayInfo> listDisplays();
    std::vector<WindowInfo> listWindows();
    std::vector<AudioDeviceInfo> listAudioDevices();
    std::vector<VideoDeviceInfo> listCameraDevices();
    std::string generateDisplayThumbnail(uint32_t displayID, int64_t width);
    std::string generateWindowThumbnail(uint32_t windowID, int64_t width);
    WindowOutlineOverlay& getWindowOutline();

    // Shutdown: releases everything in order with bounded waits; never throws.
    void synchronousCleanup();

    // Sample routing. Called on capture threads, several at once; never blocks for long.
    void processSampleBuffer(const SampleBuffer& sample, SampleKind kind);
    static std::optional<SampleBuffer> offsetAudioTimestamp(const SampleBuffer& sample, CMTime offset);
    void streamDidStopWithError(CaptureStream& stream, const std::string& errorDescription) override;

    // Writer setup; raise the file system's or writer's error, or writerFailed.
    void setupAssetWriter(const std::string& outputPath, int64_t width, int64_t height, bool includeSystemAudio,
                          bool includeMic, bool audioOnly);
    void setupVideoInput(int64_t width, int64_t height);

    // Levels.
    void startLevelMonitoring();
    void stopLevelMonitoring();

    // Microphone. setupMicrophone raises; the others never do.
    void setupMicrophone(std::optional<uint32_t> targetDeviceID);
    void stopMicrophoneCapture(bool cancelReconnect);
    void handleAudioConfigurationChange();
    std::optional<uint32_t> audioDeviceID(const std::string& uid);
    static void muteAudioBuffer(const SampleBuffer& sample);

    RecorderState currentState() const {
        std::lock_guard lock(stateLock);
        return state;
    }
    Platform& platform() { return *platform_; }

private:
    void cleanupResources();
    void stopStreamAwaited(const std::shared_ptr<CaptureStream>& s, const char* errorPrefix);
    std::shared_ptr<RealtimeAudioMixer> makeMixer();
    void startMicReconnect();

    std::shared_ptr<Platform> platform_;

public:
    // Capture
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<StreamOutputReceiver> streamOutput;
    std::shared_ptr<CaptureStream> audioStream;
    std::shared_ptr<StreamOutputReceiver> audioStreamOutput;
    // Writer
    std::shared_ptr<MovieWriter> assetWriter;
    std::shared_ptr<MovieWriterInput> videoInput;
    std::shared_ptr<MovieWriterInput> audioInput;
    std::shared_ptr<PixelBufferAdaptor> pixelBufferAdaptor;
    std::optional<std::string> outputURL;
    // Timing (isPaused, pausedAt, totalPausedDuration under stateLock)
    std::optional<CMTime> startTime;
    bool isPaused = false;
    std::optional<CMTime> pausedAt;
    CMTime totalPausedDuration = CMTime::zero();
    // Counters
    int64_t frameCount = 0;
    int64_t audioCallbackCount = 0;
    int64_t micCallbackCount = 0;
    std::optional<CMTime> lastVideoTime;
    // Request
    std::atomic<bool> includeMic{false};
    bool includeSystemAudio = false;
    std::atomic<bool> includeCamera{false};
    std::atomic<bool> audioOnly{false};
    std::string cameraPosition = "bottomRight";
    std::string cameraSize = "small";
    bool cameraRounded = true;
    std::optional<std::string> currentCameraDeviceId;
    // Toggles: plain flags read by the audio threads
    std::atomic<bool> isMicEnabled{true};
    std::atomic<bool> isCameraEnabled{true};
    std::atomic<bool> isSystemAudioEnabled{true};
    // State
    mutable std::mutex stateLock;
    RecorderState state;
    // Streaming
    std::vector<std::shared_ptr<StreamingOutput>> streamers;
    // Audio
    std::shared_ptr<RealtimeAudioMixer> audioMixer;  // read by the sample path under sampleLock_
    // Microphone (under micLock_)
    std::shared_ptr<AudioEngine> audioEngine;
    std::shared_ptr<AudioConverter> audioConverter;
    bool audioConfigObserver = false;
    std::shared_ptr<CancellationToken> micReconnectTask;
    // Levels
    AudioLevelAnalyzer audioAnalyzer;
    AudioLevelAnalyzer micAnalyzer;
    std::unique_ptr<RepeatingTimer> levelTimer;  // under levelTimerLock_: start and stop run on different tasks
    // Camera
    std::shared_ptr<CameraOverlay> cameraOverlay;
    // Outline
    std::shared_ptr<WindowOutlineOverlay> windowOutline;

private:
    std::mutex outlineCreation_;
    // Serialises the sample path against itself and against start/stop swapping the
    // per-recording objects: the session starts once and no input sees two appenders.
    std::mutex sampleLock_;
    std::mutex micLock_;
    std::mutex levelTimerLock_;
};

}  // namespace orvo
