#include "control/command.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvo {
namespace {

using json = nlohmann::json;

// Each reader returns false when the key is present with the wrong type.
bool readString(const json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool readBool(const json& obj, const char* key, std::optional<bool>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

// An integral number that fits 64-bit signed, written either as an integer or as an
// integral float such as 5.0.
bool readInt(const json& obj, const char* key, std::optional<int64_t>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        out = it->get<int64_t>();
        return true;
    }
    if (it->is_number_unsigned()) {
        uint64_t v = it->get<uint64_t>();
        if (v > uint64_t(std::numeric_limits<int64_t>::max())) return false;
        out = int64_t(v);
        return true;
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return false;
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
        out = int64_t(d);
        return true;
    }
    return false;
}

}  // namespace

std::optional<Command> decodeCommand(std::string_view line) {
    json obj = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
    auto cmd = obj.find("cmd");
    if (cmd == obj.end() || !cmd->is_string()) return std::nullopt;

    Command c;
    c.cmd = cmd->get<std::string>();
    bool ok = readInt(obj, "display", c.display) && readInt(obj, "window", c.window) &&
              readString(obj, "outfile", c.outfile) && readBool(obj, "includeMic", c.includeMic) &&
              readBool(obj, "includeSystemAudio", c.includeSystemAudio) &&
              readBool(obj, "includeCamera", c.includeCamera) &&
              readString(obj, "cameraPosition", c.cameraPosition) &&
              readString(obj, "cameraSize", c.cameraSize) && readBool(obj, "cameraRounded", c.cameraRounded) &&
              readBool(obj, "enabled", c.enabled) && readInt(obj, "width", c.width) &&
              readString(obj, "streamUrl", c.streamUrl) && readString(obj, "streamMode", c.streamMode) &&
              readInt(obj, "segmentDuration", c.segmentDuration) &&
              readInt(obj, "highlightWindow", c.highlightWindow) &&
              readInt(obj, "highlightDisplay", c.highlightDisplay) &&
              readString(obj, "highlightColor", c.highlightColor) &&
              readString(obj, "micDeviceId", c.micDeviceId) &&
              readString(obj, "cameraDeviceId", c.cameraDeviceId) && readBool(obj, "audioOnly", c.audioOnly);
    if (!ok) return std::nullopt;
    return c;
}

}  // namespace orvo
