#include "platform/synthetic/scene.h"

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
        out.push_back(std::move(dev));
    }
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
            s.windows.push_back(std::move(win));
        }
        s.audioInputs = parseDevices(j.value("audioInputs", json::array()));
        s.cameras = parseDevices(j.value("cameras", json::array()));
        if (j.contains("contentError")) s.contentError = j["contentError"].get<std::string>();
        if (j.contains("microphoneAuthorization"))
            s.microphoneAuthorization = parseAuthorization(j["microphoneAuthorization"].get<std::string>());
        s.microphoneRequestGranted = j.value("microphoneRequestGranted", true);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("bad scene: ") + e.what());
    }
    return s;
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
