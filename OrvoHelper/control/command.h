#pragma once
// The command record and its strict decoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct Command {
    std::string cmd;
    std::optional<int64_t> display;
    std::optional<int64_t> window;
    std::optional<std::string> outfile;
    std::optional<bool> includeMic;
    std::optional<bool> includeSystemAudio;
    std::optional<bool> includeCamera;
    std::optional<std::string> cameraPosition;
    std::optional<std::string> cameraSize;
    std::optional<bool> cameraRounded;
    std::optional<bool> enabled;
    std::optional<int64_t> width;
    std::optional<std::string> streamUrl;
    std::optional<std::string> streamMode;
    std::optional<int64_t> segmentDuration;
    std::optional<int64_t> highlightWindow;
    std::optional<int64_t> highlightDisplay;
    std::optional<std::string> highlightColor;
    std::optional<std::string> micDeviceId;
    std::optional<std::string> cameraDeviceId;
    std::optional<bool> audioOnly;
};

// A Command only when the text is a JSON object with a string `cmd` and every known key of the
// right type (null counts as absent; unknown keys are ignored). Never throws. When the line is
// dropped and `reason` is given, it receives why, without the line's contents.
std::optional<Command> decodeCommand(std::string_view line, std::string* reason = nullptr);

}  // namespace orvo
