#include "platform/synthetic/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace orvo::synthetic {
namespace {

using json = nlohmann::json;

Rect parseRect(const json& j) {
    if (!j.is_array() || j.size() != 4) throw std::runtime_error("a frame is [x, y, width, height]");
    return Rect{j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
}

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error(what); }

double finiteNumber(const json& j, const char* key, double fallback) {
    double v = j.value(key, fallback);
    if (!std::isfinite(v)) bad(std::string(key) + " must be a finite number");
    return v;
}

ToneSpec parseTone(const json& j, ToneSpec fallback, const std::string& where) {
    if (!j.is_object()) bad(where + " must be an object");
    ToneSpec t;
    t.frequency = finiteNumber(j, "frequency", fallback.frequency);
    t.amplitude = finiteNumber(j, "amplitude", fallback.amplitude);
    if (t.frequency < 0) bad(where + ".frequency must not be negative");
    if (t.amplitude < 0 || t.amplitude > 1) bad(where + ".amplitude must be between 0 and 1");
    return t;
}

AudioFormat parseFormat(const json& j, AudioFormat fallback, const std::string& where) {
    if (!j.is_object()) bad(where + " must be an object");
    AudioFormat f;
    f.sampleRate = finiteNumber(j, "sampleRate", fallback.sampleRate);
    f.channels = j.value("channels", fallback.channels);
    f.interleaved = j.value("interleaved", fallback.interleaved);
    if (f.sampleRate < 8000 || f.sampleRate > 192000 || f.sampleRate != std::floor(f.sampleRate))
        bad(where + ".sampleRate must be a whole number of Hz between 8000 and 192000");
    if (f.channels < 1 || f.channels > 8) bad(where + ".channels must be between 1 and 8");
    return f;
}

std::optional<ScriptedFailure> parseFailure(const json& c, const char* key) {
    if (!c.contains(key) || c[key].is_null()) return std::nullopt;
    const json& f = c[key];
    if (!f.is_object()) bad(std::string("capture.") + key + " must be an object");
    ScriptedFailure out;
    out.seconds = finiteNumber(f, "seconds", 0.0);
    if (out.seconds < 0) bad(std::string("capture.") + key + ".seconds must not be negative");
    out.error = f.value("error", std::string("The stream was interrupted"));
    return out;
}

FrameStatus parseFrameStatus(const std::string& s) {
    if (s == "complete") return FrameStatus::complete;
    if (s == "idle") return FrameStatus::idle;
    if (s == "blank") return FrameStatus::blank;
    if (s == "suspended") return FrameStatus::suspended;
    if (s == "started") return FrameStatus::started;
    if (s == "stopped") return FrameStatus::stopped;
    bad("unknown frame status: " + s);
}

CaptureScript parseCapture(const json& c) {
    CaptureScript out;
    if (!c.is_object()) bad("capture must be an object");
    if (c.contains("startError")) out.startError = c["startError"].get<std::string>();
    for (const json& span : c.value("frameStatuses", json::array())) {
        FrameStatusSpan f;
        f.from = finiteNumber(span, "from", 0.0);
        f.to = finiteNumber(span, "to", 1e300);
        f.status = parseFrameStatus(span.at("status").get<std::string>());
        if (f.to < f.from) bad("capture.frameStatuses: to must not be before from");
        out.frameStatuses.push_back(f);
    }
    out.noStatusAttachment = c.value("noStatusAttachment", false);
    out.noScreenFrames = c.value("noScreenFrames", false);
    int64_t block = c.value("audioBlockFrames", int64_t(1024));
    if (block < 1 || block > 65536) bad("capture.audioBlockFrames must be between 1 and 65536");
    out.audioBlockFrames = uint32_t(block);
    std::string layout = c.value("audioLayout", std::string("interleaved"));
    if (layout != "interleaved" && layout != "planar") bad("capture.audioLayout must be interleaved or planar");
    out.planarAudio = layout == "planar";
    if (c.contains("systemTone")) out.systemTone = parseTone(c["systemTone"], out.systemTone, "capture.systemTone");
    out.failMainStreamAfter = parseFailure(c, "failMainStreamAfter");
    out.failAudioStreamAfter = parseFailure(c, "failAudioStreamAfter");
    out.stopHangs = c.value("stopHangs", false);
    return out;
}

MicrophoneScript parseMicrophone(const json& m) {
    MicrophoneScript out;
    if (!m.is_object()) bad("microphone must be an object");
    if (m.contains("hardwareFormat"))
        out.hardwareFormat = parseFormat(m["hardwareFormat"], out.hardwareFormat, "microphone.hardwareFormat");
    out.noAudioUnit = m.value("noAudioUnit", false);
    if (m.contains("startError")) out.startError = m["startError"].get<std::string>();
    if (m.contains("tone")) out.tone = parseTone(m["tone"], out.tone, "microphone.tone");
    out.stopHangs = m.value("stopHangs", false);
    return out;
}

std::vector<DeviceEvent> parseEvents(const json& arr, const std::vector<SceneDevice>& inputs) {
    std::vector<DeviceEvent> out;
    for (const json& e : arr) {
        DeviceEvent ev;
        ev.at = finiteNumber(e, "at", 0.0);
        if (ev.at < 0) bad("events: at must not be negative");
        std::string action = e.at("action").get<std::string>();
        if (action == "unplug") ev.action = DeviceAction::unplug;
        else if (action == "replug") ev.action = DeviceAction::replug;
        else if (action == "setDefault") ev.action = DeviceAction::setDefault;
        else bad("events: unknown action " + action);
        ev.uid = e.at("uid").get<std::string>();
        bool known = std::any_of(inputs.begin(), inputs.end(), [&](const SceneDevice& d) { return d.uid == ev.uid; });
        if (!known) bad("events: no audio input with uid " + ev.uid);
        out.push_back(std::move(ev));
    }
    std::stable_sort(out.begin(), out.end(), [](const DeviceEvent& a, const DeviceEvent& b) { return a.at < b.at; });
    return out;
}

std::vector<SceneDevice> parseDevices(const json& arr) {
    std::vector<SceneDevice> out;
    uint32_t nextID = 100;
    for (const json& d : arr) {
        SceneDevice dev;
        dev.uid = d.at("uid").get<std::string>();
        dev.name = d.at("name").get<std::string>();
        dev.deviceID = d.value("deviceID", nextID);
        nextID = std::max(nextID, dev.deviceID) + 1;
        dev.isDefault = d.value("default", false);
        dev.discovered = d.value("discovered", true);
        dev.plugged = d.value("plugged", true);
        if (d.contains("tone")) dev.tone = parseTone(d["tone"], ToneSpec{1000.0, 0.25}, "tone of " + dev.uid);
        out.push_back(std::move(dev));
    }
    return out;
}

uint32_t parseHexColor(const json& j, const std::string& where) {
    std::string text = j.get<std::string>();
    if (text.size() != 7 || text[0] != '#') bad(where + " must be #RRGGBB");
    uint32_t v = 0;
    for (size_t i = 1; i < 7; ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) bad(where + " must be #RRGGBB");
        v = v << 4 | uint32_t(d);
    }
    return v;
}

std::optional<std::string> optionalText(const json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return j[key].get<std::string>();
}

MicActivityScript parseMicActivity(const json& m) {
    if (!m.is_object()) bad("micActivity must be an object");
    MicActivityScript out;
    out.perProcess = m.value("perProcess", true);
    for (const json& step : m.value("timeline", json::array())) {
        MicActivityStep s;
        s.at = finiteNumber(step, "at", 0.0);
        if (s.at < 0) bad("micActivity.timeline: at must not be negative");
        for (const json& a : step.value("apps", json::array())) {
            MicCapturingProcess p;
            p.pid = a.at("pid").get<int32_t>();
            p.appIdentifier = optionalText(a, "bundleId");
            p.appName = optionalText(a, "name");
            p.executablePath = optionalText(a, "path");
            s.state.capturing.push_back(std::move(p));
        }
        s.state.anyInputRunning = step.value("running", !s.state.capturing.empty());
        s.notify = step.value("notify", true);
        out.timeline.push_back(std::move(s));
    }
    std::stable_sort(out.timeline.begin(), out.timeline.end(),
                     [](const MicActivityStep& a, const MicActivityStep& b) { return a.at < b.at; });
    return out;
}

AuthorizationStatus parseAuthorization(const std::string& s) {
    if (s == "notDetermined") return AuthorizationStatus::notDetermined;
    if (s == "restricted") return AuthorizationStatus::restricted;
    if (s == "denied") return AuthorizationStatus::denied;
    if (s == "authorized") return AuthorizationStatus::authorized;
    throw std::runtime_error("unknown authorization status: " + s);
}

const char* kDefaultScene = R"({
  "mainDisplay": 1,
  "displays": [
    {"id": 1, "width": 1920, "height": 1080, "frame": [0, 0, 1920, 1080]},
    {"id": 2, "width": 2560, "height": 1440, "frame": [1920, 0, 1280, 720]}
  ],
  "windows": [
    {"id": 101, "title": "Synthetic Editor", "frame": [100, 100, 800, 600],
     "app": {"bundleId": "org.example.editor", "name": "Editor", "pid": 4242}},
    {"id": 102, "title": "Synthetic Browser", "frame": [2000, 100, 1000, 500],
     "app": {"bundleId": "org.example.browser", "name": "Browser", "pid": 4243}}
  ],
  "audioInputs": [
    {"uid": "synthetic-mic-1", "name": "Synthetic Microphone", "default": true},
    {"uid": "synthetic-mic-2", "name": "Synthetic Headset"}
  ],
  "cameras": [
    {"uid": "synthetic-camera-1", "name": "Synthetic Camera", "default": true}
  ]
})";

}  // namespace

Scene parseScene(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("scene is not a JSON object");
    Scene s;
    try {
        for (const json& d : j.value("displays", json::array())) {
            CaptureDisplay disp;
            disp.displayID = d.at("id").get<uint32_t>();
            disp.width = d.at("width").get<int64_t>();
            disp.height = d.at("height").get<int64_t>();
            disp.frame = d.contains("frame") ? parseRect(d["frame"])
                                             : Rect{0, 0, double(disp.width), double(disp.height)};
            s.displays.push_back(disp);
        }
        s.mainDisplayID = j.value("mainDisplay", s.displays.empty() ? 0u : s.displays.front().displayID);
        for (const json& w : j.value("windows", json::array())) {
            CaptureWindow win;
            win.windowID = w.at("id").get<uint32_t>();
            if (w.contains("title") && !w["title"].is_null()) win.title = w["title"].get<std::string>();
            win.frame = parseRect(w.at("frame"));
            if (w.contains("app") && !w["app"].is_null()) {
                const json& a = w["app"];
                win.owningApplication = RunningApplication{a.value("bundleId", ""), a.value("name", ""), a.value("pid", 0)};
            }
            win.onScreen = w.value("onScreen", true);
            if (w.contains("color")) s.windowColors[win.windowID] = parseHexColor(w["color"], "color of a window");
            s.windows.push_back(std::move(win));
        }
        s.audioInputs = parseDevices(j.value("audioInputs", json::array()));
        s.cameras = parseDevices(j.value("cameras", json::array()));
        for (size_t i = 0; i < s.cameras.size(); ++i) s.cameras[i].camera = parseCameraScript(j["cameras"][i]);
        if (j.contains("cameraAuthorization"))
            s.cameraAuthorization = parseAuthorization(j["cameraAuthorization"].get<std::string>());
        s.cameraRequestGranted = j.value("cameraRequestGranted", true);
        if (j.contains("contentError")) s.contentError = j["contentError"].get<std::string>();
        if (j.contains("microphoneAuthorization"))
            s.microphoneAuthorization = parseAuthorization(j["microphoneAuthorization"].get<std::string>());
        s.microphoneRequestGranted = j.value("microphoneRequestGranted", true);
        if (j.contains("capture")) s.capture = parseCapture(j["capture"]);
        if (j.contains("microphone")) s.microphone = parseMicrophone(j["microphone"]);
        for (size_t i = 0; i < s.audioInputs.size(); ++i) {
            const json& d = j["audioInputs"][i];
            if (d.contains("hardwareFormat"))
                s.audioInputs[i].hardwareFormat =
                    parseFormat(d["hardwareFormat"], s.microphone.hardwareFormat, "hardwareFormat of " + s.audioInputs[i].uid);
        }
        s.events = parseEvents(j.value("events", json::array()), s.audioInputs);
        s.screenshotFails = j.value("screenshotFails", false);
        if (j.contains("micActivity")) s.micActivity = parseMicActivity(j["micActivity"]);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("bad scene: ") + e.what());
    }
    return s;
}

FrameStatus CaptureScript::statusAt(double seconds) const {
    for (const FrameStatusSpan& f : frameStatuses)
        if (seconds >= f.from && seconds < f.to) return f.status;
    return FrameStatus::complete;
}

uint32_t windowColor(const Scene& scene, uint32_t windowID) {
    static constexpr uint32_t kPalette[8] = {0xE04040, 0x40C040, 0x4060E0, 0xE0C040,
                                             0xC040C0, 0x40C0C0, 0xE08040, 0x8040E0};
    auto it = scene.windowColors.find(windowID);
    return it != scene.windowColors.end() ? it->second : kPalette[windowID % 8];
}

Scene defaultScene() { return parseScene(kDefaultScene); }

Scene loadSceneFromEnvironment() {
    const char* path = std::getenv("ORVO_SCENE");
    if (!path || !*path) return defaultScene();
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read scene file ") + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return parseScene(ss.str());
}

}  // namespace orvo::synthetic
