#pragma once
// The response record and its element records: what every layer tells the parent. Encoding is
// control/'s business (control/response.h); this header is only the vocabulary.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/parent_texts.h"

namespace orvo {

struct DisplayInfo {
    int64_t id = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::string name;
};

struct WindowInfo {
    int64_t id = 0;
    std::string title;
    std::string ownerName;
};

struct AudioDeviceInfo {
    std::string id;
    std::string name;
    bool isInput = true;
};

struct VideoDeviceInfo {
    std::string id;
    std::string name;
};

struct StreamStatus {
    std::string mode;
    bool connected = false;
    int64_t bytesStreamed = 0;
    std::optional<int64_t> segmentsUploaded;
    std::optional<double> latency;
};

struct Response {
    std::string type;
    std::optional<std::string> state;
    std::optional<std::string> file;
    std::optional<float> rms;
    std::optional<float> peak;
    std::optional<float> micRms;
    std::optional<float> micPeak;
    std::optional<std::string> error;
    std::optional<std::vector<DisplayInfo>> displays;
    std::optional<std::vector<WindowInfo>> windows;
    std::optional<std::vector<AudioDeviceInfo>> audioDevices;
    std::optional<std::vector<VideoDeviceInfo>> videoDevices;
    std::optional<bool> enabled;
    std::optional<std::string> cameraDeviceId;
    std::optional<std::string> thumbnail;
    std::optional<StreamStatus> streamStatus;
    std::optional<std::string> highlightState;

    static Response withState(std::string type, std::string state) {
        Response r;
        r.type = std::move(type);
        r.state = std::move(state);
        return r;
    }
    static Response errorResponse(std::string message) {
        Response r;
        r.type = parent::kError;
        r.error = std::move(message);
        return r;
    }
    static Response debug(std::string text) { return withState(parent::kDebug, std::move(text)); }
};

}  // namespace orvo
