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

std::optional<Command> decodeCommand(std::string_view line, std::string* reason) {
    auto drop = [reason](std::string why) -> std::optional<Command> {
        if (reason) *reason = std::move(why);
        return std::nullopt;
    };
    json obj;
    try {
        obj = json::parse(line.begin(), line.end());
    } catch (const json::parse_error& e) {
        return drop("not JSON (syntax error at byte " + std::to_string(e.byte) + ")");
    } catch (const json::exception&) {
        return drop("not JSON");
    }
    if (!obj.is_object()) return drop("not a JSON object");
    auto cmd = obj.find("cmd");
    if (cmd == obj.end() || !cmd->is_string()) return drop("no string \"cmd\"");

    Command c;
    c.cmd = cmd->get<std::string>();
    const char* bad = nullptr;
    const char* wanted = nullptr;
    auto str = [&](const char* key, std::optional<std::string>& out) {
        if (!bad && !readString(obj, key, out)) bad = key, wanted = "a string";
    };
    auto boolean = [&](const char* key, std::optional<bool>& out) {
        if (!bad && !readBool(obj, key, out)) bad = key, wanted = "a boolean";
    };
    auto integer = [&](const char* key, std::optional<int64_t>& out) {
        if (!bad && !readInt(obj, key, out)) bad = key, wanted = "a 64-bit integer";
    };
    integer("display", c.display);
    integer("window", c.window);
    str("outfile", c.outfile);
    boolean("includeMic", c.includeMic);
    boolean("includeSystemAudio", c.includeSystemAudio);
    boolean("includeCamera", c.includeCamera);
    str("cameraPosition", c.cameraPosition);
    str("cameraSize", c.cameraSize);
    boolean("cameraRounded", c.cameraRounded);
    boolean("enabled", c.enabled);
    integer("width", c.width);
    str("streamUrl", c.streamUrl);
    str("streamMode", c.streamMode);
    integer("segmentDuration", c.segmentDuration);
    integer("highlightWindow", c.highlightWindow);
    integer("highlightDisplay", c.highlightDisplay);
    str("highlightColor", c.highlightColor);
    str("micDeviceId", c.micDeviceId);
    str("cameraDeviceId", c.cameraDeviceId);
    boolean("audioOnly", c.audioOnly);
    if (bad) return drop(std::string("\"") + bad + "\" is not " + wanted);
    return c;
}

}  // namespace orvo
