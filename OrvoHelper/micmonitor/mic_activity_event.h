#pragma once
// The monitor's output record: which processes use a microphone, described the way the parent
// shows them, and its JSON line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mic_activity.h"

namespace orvo {

struct MicApp {
    int32_t pid = 0;
    std::optional<std::string> bundleId;
    std::optional<std::string> name;
    std::optional<std::string> appPath;
    std::optional<std::string> path;
    bool operator==(const MicApp&) const = default;
};

struct MicActivityEvent {
    bool active = false;
    bool perProcess = false;
    std::vector<MicApp> apps;  // ascending pid
    bool operator==(const MicActivityEvent&) const = default;
};

// The folder of the outermost application bundle (a path component ending in ".app") on the
// way to `path`: for an application nested inside another, the outer one. None without one.
std::optional<std::string> outermostAppBundle(const std::string& path);

// One process as listed: none when its pid is unknown (below 1). The name is the one the audio
// layer gives, else the bundle folder's name without extension, else the executable's file name;
// empty texts count as absent.
std::optional<MicApp> micAppFor(const MicCapturingProcess& process);

// Per process: the describable capturing processes by ascending pid, active when there are any.
// Otherwise active follows the devices and the list stays empty.
MicActivityEvent makeMicActivityEvent(bool perProcess, const MicActivitySnapshot& snapshot);

// One compact JSON object, keys in the record's order, absent keys left out, strings escaped as
// the response encoder escapes them (the solidus too). No line feed.
std::string encodeMicActivityEvent(const MicActivityEvent& event);

}  // namespace orvo
