#pragma once
// What a synthetic camera of the scene does. Keys of a "cameras" entry besides uid and name (all
// optional):
//   "width": 1280, "height": 720, "frameRate": 30     picture size and rate
//   "formats": [{"width": 640, "height": 480, "frameRates": [[1, 30]]}, ...]
//                 the camera's formats in its own order (default: one format at width x height
//                 running 1 to frameRate fps); the first is active until the overlay picks one
//   "delivers": false                  runs but never delivers a frame
//   "resizeAfterFrames": 10, "resizeTo": [640, 480]   later frames have the other size
//   "vanishAfterFrames": 60            then stops delivering as if unplugged
//   "openError": "noDevice" | "permissionDenied" | any other text (a platform error)
//   "configurationError": "text"       locking for configuration fails with this text
//   "refusesInput": true, "refusesOutput": true
// Scene keys: "cameraAuthorization" (as microphoneAuthorization), "cameraRequestGranted".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/camera_capture.h"

namespace orvo::synthetic {

struct CameraScript {
    int width = 1280;
    int height = 720;
    double frameRate = 30.0;
    std::vector<CameraFormat> formats;  // never empty after parsing
    bool delivers = true;
    std::optional<int64_t> resizeAfterFrames;
    int resizeWidth = 0;
    int resizeHeight = 0;
    std::optional<int64_t> vanishAfterFrames;
    std::optional<std::string> openError;
    std::optional<std::string> configurationError;
    bool refusesInput = false;
    bool refusesOutput = false;
};

// Throws std::runtime_error naming the bad key.
CameraScript parseCameraScript(const nlohmann::json& entry);

}  // namespace orvo::synthetic
