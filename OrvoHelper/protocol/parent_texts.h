#pragma once
// The texts a shell app may match on: response types, the status words and the fixed texts of
// the answers the recorder writes itself (the raised errors' texts are in errors.cpp). They are
// the parent's contract: none of them may change, whatever the wording of the code around them.
// (The microphone reconnect's "mic-lost" and "mic-reconnected" are still written where they are
// sent, audio/microphone_capture.cpp.)
namespace orvo::parent {

// Response types.
inline constexpr char kStatus[] = "status";
inline constexpr char kError[] = "error";
inline constexpr char kDebug[] = "debug";
inline constexpr char kLevel[] = "level";
inline constexpr char kAudioLost[] = "audio-lost";
inline constexpr char kMicStatus[] = "mic-status";
inline constexpr char kSystemAudioStatus[] = "system-audio-status";
inline constexpr char kCameraStatus[] = "camera-status";
inline constexpr char kHighlight[] = "highlight";
inline constexpr char kDisplays[] = "displays";
inline constexpr char kWindows[] = "windows";
inline constexpr char kAudioDevices[] = "audioDevices";
inline constexpr char kVideoDevices[] = "videoDevices";
inline constexpr char kThumbnail[] = "thumbnail";

// "status" words.
inline constexpr char kStarted[] = "started";
inline constexpr char kPaused[] = "paused";
inline constexpr char kResumed[] = "resumed";
inline constexpr char kStopped[] = "stopped";
inline constexpr char kShuttingDown[] = "shutting_down";

// "highlight" states.
inline constexpr char kHighlightActive[] = "active";
inline constexpr char kHighlightHidden[] = "hidden";

// Fixed texts of "error" and "audio-lost" answers.
inline constexpr char kCannotPause[] = "Cannot pause: not recording";
inline constexpr char kCannotResume[] = "Cannot resume: not paused";
inline constexpr char kAudioInterruptedPrefix[] = "System audio capture was interrupted: ";
inline constexpr char kRecordingFailedPrefix[] = "Recording failed: ";
inline constexpr char kScreenContentFailedPrefix[] = "Failed to access screen content: ";
// A video recording stopped before any screen frame arrived: there is no file ("stopped" follows
// without one).
inline constexpr char kNoVideo[] = "Recording has no video: no screen frame arrived";
inline constexpr char kScreenPermission[] =
    "Screen recording permission required. Please open System Settings > Privacy & Security > Screen & System "
    "Audio Recording, enable 'Orvo Helper' or 'Electron', then restart the app.";

}  // namespace orvo::parent
