#pragma once
// What the synthetic backend pretends the machine has: displays, windows, devices and
// scripted behaviour. Read from the JSON file named by ORVO_SCENE, or a built-in default.
//
// Scripting keys (all optional):
//   "capture": {
//     "startError": "text",                       every startCapture() throws this
//     "frameStatuses": [{"from": s, "to": s, "status": "idle"|"blank"|"suspended"|"started"|
//                        "stopped"|"complete"}],  seconds since capture start, from <= t < to;
//                                                 first match wins, otherwise complete
//     "noStatusAttachment": false,                frames carry no status at all
//     "noScreenFrames": false,                    no screen frame is ever delivered (a
//                                                 compositor that sends no picture); audio flows
//     "audioBlockFrames": 1024,
//     "audioLayout": "interleaved"|"planar",
//     "systemTone": {"frequency": 440, "amplitude": 0.25},
//     "failMainStreamAfter": {"seconds": 2.0, "error": "The stream was interrupted"},
//     "failAudioStreamAfter": {"seconds": 2.0, "error": "..."},
//     "stopHangs": false }
//   "microphone": {
//     "hardwareFormat": {"sampleRate": 44100, "channels": 2, "interleaved": false},
//     "noAudioUnit": false, "startError": "text",
//     "tone": {"frequency": 1000, "amplitude": 0.25},
//     "stopHangs": false }                        stop() ends delivery, then never returns
//   "audioInputs": [{"uid", "name", "deviceID"?, "default"?, "discovered"?, "plugged"?,
//                    "tone"?, "hardwareFormat"?}]
//   "cameras": [{"uid", "name", "default"?, "discovered"?, ...}]   see camera_script.h
//   "events": [{"at": s, "action": "unplug"|"replug"|"setDefault", "uid": "..."}]
//             seconds after the first microphone engine start of the platform.
//   "windows": [{..., "color": "#RRGGBB"}]          what the window shows (see windowColor)
//   "screenshotFails": false                         every screenshot yields no image
//   "micActivity": {
//     "perProcess": true,
//     "timeline": [{"at": s, "running": bool, "notify": true,
//                   "apps": [{"pid", "bundleId"?, "name"?, "path"?}]}] }
//             seconds after the monitor starts listening; each step replaces the whole state.
//             "running" (some microphone in use) defaults to whether "apps" is non-empty; a
//             step with "notify" false changes the state without telling anyone, so only a
//             poll can see it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_services.h"
#include "platform/capture_service.h"
#include "platform/mic_activity.h"
#include "platform/sample_buffer.h"
#include "platform/synthetic/camera_script.h"

namespace orvo::synthetic {

struct ToneSpec {
    double frequency = 440.0;  // Hz
    double amplitude = 0.25;   // 0 gives silence
};

struct SceneDevice {
    std::string uid;
    std::string name;
    uint32_t deviceID = 0;
    bool isDefault = false;
    bool discovered = true;
    bool plugged = true;  // at start; events change it later
    std::optional<ToneSpec> tone;              // overrides the microphone tone
    std::optional<AudioFormat> hardwareFormat;  // overrides the microphone format
    CameraScript camera;                        // cameras only (camera_script.h)
};

struct FrameStatusSpan {
    double from = 0;
    double to = 0;
    FrameStatus status = FrameStatus::complete;
};

struct ScriptedFailure {
    double seconds = 0;
    std::string error;
};

struct CaptureScript {
    std::optional<std::string> startError;
    std::vector<FrameStatusSpan> frameStatuses;
    bool noStatusAttachment = false;
    bool noScreenFrames = false;
    uint32_t audioBlockFrames = 1024;
    bool planarAudio = false;
    ToneSpec systemTone{440.0, 0.25};
    std::optional<ScriptedFailure> failMainStreamAfter;
    std::optional<ScriptedFailure> failAudioStreamAfter;
    bool stopHangs = false;

    // The status of a frame `seconds` after capture start.
    FrameStatus statusAt(double seconds) const;
};

struct MicrophoneScript {
    AudioFormat hardwareFormat{44100.0, 2, false};
    bool noAudioUnit = false;
    std::optional<std::string> startError;
    ToneSpec tone{1000.0, 0.25};
    bool stopHangs = false;
};

enum class DeviceAction { unplug, replug, setDefault };

struct DeviceEvent {
    double at = 0;  // seconds after the first microphone engine start
    DeviceAction action = DeviceAction::unplug;
    std::string uid;
};

struct MicActivityStep {
    double at = 0;  // seconds after the monitor starts listening
    MicActivitySnapshot state;
    bool notify = true;
};

struct MicActivityScript {
    bool perProcess = true;
    std::vector<MicActivityStep> timeline;  // sorted by time
};

struct Scene {
    uint32_t mainDisplayID = 0;
    std::vector<CaptureDisplay> displays;
    std::vector<CaptureWindow> windows;
    std::vector<SceneDevice> audioInputs;
    std::vector<SceneDevice> cameras;
    // The content query fails with this description when set.
    std::optional<std::string> contentError;
    AuthorizationStatus microphoneAuthorization = AuthorizationStatus::authorized;
    bool microphoneRequestGranted = true;
    AuthorizationStatus cameraAuthorization = AuthorizationStatus::authorized;
    bool cameraRequestGranted = true;
    CaptureScript capture;
    MicrophoneScript microphone;
    std::vector<DeviceEvent> events;  // sorted by time
    std::map<uint32_t, uint32_t> windowColors;  // 0xRRGGBB by window ID, where the scene says
    bool screenshotFails = false;
    MicActivityScript micActivity;
};

// What a synthetic window shows: this colour, with its top-left quarter white. The scene's
// "color", else one of eight fixed colours picked by the window ID (ID mod 8 indexes
// 0xE04040, 0x40C040, 0x4060E0, 0xE0C040, 0xC040C0, 0x40C0C0, 0xE08040, 0x8040E0).
uint32_t windowColor(const Scene& scene, uint32_t windowID);

// Throws std::runtime_error with a readable message when the JSON is malformed.
Scene parseScene(const std::string& jsonText);
Scene defaultScene();
// ORVO_SCENE when set, else the default scene.
Scene loadSceneFromEnvironment();

}  // namespace orvo::synthetic
