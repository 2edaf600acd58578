#pragma once
// The one recorder of the process: the state machine, the pause bookkeeping and the current
// session behind one lock, plus what outlives a recording (the microphone with its mixer, the
// level analysers, the toggle flags, the outline). Everything one recording uses, its sample
// path and its end are in its Recording (recorder/recording.h): no sample passes through here.
// ScreenRecorder's operations live in the files named for them: screen_recorder.cpp,
// screen_recorder_start.cpp, pause_resume_stop.cpp, synchronous_cleanup.cpp, audio_toggles.cpp,
// camera_start.cpp and camera_toggles.cpp (recorder/); lists (catalog/); microphone capture
// (audio/).
//
// The recorder talks to the parent only through its ResponseSink and never waits on it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvo/audio_level_analyzer.h"
#include "orvo/thread_annotations.h"
#include "platform/capture_service.h"
#include "platform/executor.h"
#include "platform/media_time.h"
#include "platform/movie_writer.h"
#include "platform/platform.h"
#include "protocol/response_sink.h"
#include "recorder/recorder_state.h"
#include "recorder/recording.h"

namespace orvo {

class WindowOutlineOverlay;
class MicrophoneCapture;
class CameraOverlay;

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

// What the recorder works with; all of it outlives the recorder.
struct RecorderServices {
    std::shared_ptr<Platform> platform;
    std::shared_ptr<ResponseSink> sink;
    Executor& executor;
    MovieWriterFactory makeWriter = createMovieWriter;
};

class ScreenRecorder : public std::enable_shared_from_this<ScreenRecorder> {
public:
    explicit ScreenRecorder(RecorderServices services);
    // synchronousCleanup().
    ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    // Any thread; never blocks.
    void sendResponse(const Response& response) const { sink_->send(response); }
    ResponseSink& sink() const { return *sink_; }
    Executor& executor() const { return executor_; }
    Platform& platform() const { return *platform_; }

    // ---- Recording: command tasks. start and stop raise; the others answer for themselves. ----

    // Blocks while the content query, the writer, the camera (up to 2 s for its first frame), the
    // microphone and the capture start.
    void startRecording(const StartOptions& options) ORVO_EXCLUDES(stateLock_);
    // Blocks until the streams have stopped and the file is finished.
    void stopRecording() ORVO_EXCLUDES(stateLock_);
    void pauseRecording() ORVO_EXCLUDES(stateLock_);
    void resumeRecording() ORVO_EXCLUDES(stateLock_);
    bool rejectCameraIfAudioOnly() ORVO_EXCLUDES(stateLock_);

    // Mid-recording toggles and switches; they answer for themselves and may block while the
    // microphone or the camera starts or stops (a camera up to 2 s for its first frame). The
    // camera commands act normally with no recording running, except in an audio-only one.
    void toggleMicrophone(bool enabled, const std::optional<std::string>& micDeviceId);
    void switchMicrophone(const std::string& micDeviceId);
    void toggleSystemAudio(bool enabled);
    void toggleCamera(bool enabled, const std::optional<std::string>& position,
                      const std::optional<std::string>& size, const std::optional<std::string>& cameraDeviceId);
    void switchCamera(const std::string& cameraDeviceId);

    // Catalog; command tasks, blocking while the platform answers.
    std::vector<DisplayInfo> listDisplays();
    std::vector<WindowInfo> listWindows();
    std::vector<AudioDeviceInfo> listAudioDevices();
    std::vector<VideoDeviceInfo> listCameraDevices();
    std::string generateDisplayThumbnail(uint32_t displayID, int64_t width);
    std::string generateWindowThumbnail(uint32_t windowID, int64_t width);
    // Created on first use; shared, so the caller keeps it past a cleanup that lets it go.
    std::shared_ptr<WindowOutlineOverlay> getWindowOutline() ORVO_EXCLUDES(outlineLock_);

    // Shutdown: the teardown with bounded waits (2 s for the capture stop, 1 s per streamer) and
    // the file finished by 2.4 s (or left fragmented, still playable), then the outline and
    // compositing resources. Never throws. The thread of an exit, or the destructor.
    void synchronousCleanup() ORVO_EXCLUDES(stateLock_);

    // Levels of the current recording. stopLevelMonitoring: flag, wake, join; once it returns no
    // level report is sent. Any thread but the timer's.
    void startLevelMonitoring() ORVO_EXCLUDES(stateLock_);
    void stopLevelMonitoring() ORVO_EXCLUDES(stateLock_);

    RecorderState currentState() const ORVO_EXCLUDES(stateLock_);
    MicrophoneCapture& microphone() const { return *microphone_; }

private:
    std::shared_ptr<Recording> currentSession() const ORVO_EXCLUDES(stateLock_);
    SessionServices sessionServices();
    // The main capture stream of `session` failed (a capture thread): its stop runs as a task of
    // its own, and only while `session` is still the recorder's running one.
    void stopAfterStreamFailure(const Recording& session);
    // Back to idle with no session: the end of a stop, a failed start or a cleanup.
    void becomeIdle() ORVO_EXCLUDES(stateLock_);

    // Camera (recorder/camera_start.cpp, recorder/camera_toggles.cpp).
    // The slot the camera commands act on: the recording's from the moment start builds it,
    // else the idle one.
    std::shared_ptr<CameraSlot> cameraSlot() const ORVO_EXCLUDES(stateLock_);
    // Start, once the session is the recorder's (camera commands act on its camera from then on):
    // a camera a command started while no recording ran is stopped.
    void closeIdleCamera();
    // Start's camera step: the request, and with includeCamera the default camera up to its first
    // frame. A camera that fails is reported and the recording goes on without it.
    void startRecordingCamera(CameraSlot& slot, const StartOptions& options, bool includeCamera);
    std::shared_ptr<CameraOverlay> makeCameraOverlay() const;
    // toggleCamera's lazy start of `overlay`, already in `slot`.
    void startToggledCamera(CameraSlot& slot, const std::shared_ptr<CameraOverlay>& overlay,
                            const std::optional<std::string>& deviceId);
    // "camera-status": the name and identifier only when enabled and known.
    void sendCameraStatus(bool enabled, const std::optional<std::string>& name = std::nullopt,
                          const std::optional<std::string>& deviceId = std::nullopt) const;
    // A failed start: the session's end, then idle, then the error goes on to the caller.
    [[noreturn]] void abandonStart(const std::shared_ptr<Recording>& session);

    const std::shared_ptr<Platform> platform_;
    const std::shared_ptr<ResponseSink> sink_;
    Executor& executor_;
    const MovieWriterFactory makeWriter_;

    mutable Mutex stateLock_;
    // "Paused" is the state itself; the session keeps its own copy for the sample path.
    RecorderState state_ ORVO_GUARDED_BY(stateLock_);
    std::optional<CMTime> pausedAt_ ORVO_GUARDED_BY(stateLock_);
    CMTime totalPausedDuration_ ORVO_GUARDED_BY(stateLock_) = CMTime::zero();
    // The recording from the start that builds it until the recorder is idle again: its mode
    // (audio-only) and its camera slot are asked of it. It takes samples once start opens it.
    std::shared_ptr<Recording> session_ ORVO_GUARDED_BY(stateLock_);

    // Toggles: set by start and the toggle commands, read by the audio lane. The camera's are in
    // its slot.
    std::atomic<bool> isSystemAudioEnabled_{true};
    // The camera of the recorder while no recording runs ("toggle-camera" acts normally then);
    // closed while one runs.
    const std::shared_ptr<CameraSlot> idleCamera_ = std::make_shared<CameraSlot>();

    // System-audio level; the microphone's is the microphone's. Never reset.
    AudioLevelAnalyzer audioAnalyzer_;
    std::shared_ptr<MicrophoneCapture> microphone_;

    Mutex outlineLock_;
    std::shared_ptr<WindowOutlineOverlay> windowOutline_ ORVO_GUARDED_BY(outlineLock_);
};

}  // namespace orvo
