#pragma once
// What the synthetic backend pretends the machine has: displays, windows, devices and
// scripted behaviour. Read from the JSON file named by ORVO_SCENE, or a built-in default.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_services.h"
#include "platform/capture_service.h"

namespace orvo::synthetic {

struct SceneDevice {
    std::string uid;
    std::string name;
    uint32_t deviceID = 0;
    bool isDefault = false;
    bool discovered = true;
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
};

// Throws std::runtime_error with a readable message when the JSON is malformed.
Scene parseScene(const std::string& jsonText);
Scene defaultScene();
// ORVO_SCENE when set, else the default scene.
Scene loadSceneFromEnvironment();

}  // namespace orvo::synthetic
