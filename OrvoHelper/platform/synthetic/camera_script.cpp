#include "platform/synthetic/camera_script.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace orvo::synthetic {
namespace {

using json = nlohmann::json;

constexpr int kMaxCameraSide = 8192;

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error(what); }

int side(const json& j, const char* key, int fallback, const std::string& where) {
    int v = j.value(key, fallback);
    if (v < 1 || v > kMaxCameraSide) bad(where + "." + key + " must be between 1 and 8192");
    return v;
}

std::pair<int, int> sizePair(const json& j, const std::string& where) {
    if (!j.is_array() || j.size() != 2) bad(where + " must be [width, height]");
    int w = j[0].get<int>(), h = j[1].get<int>();
    if (w < 1 || h < 1 || w > kMaxCameraSide || h > kMaxCameraSide) bad(where + " must be between 1 and 8192");
    return {w, h};
}

}  // namespace

CameraScript parseCameraScript(const json& d) {
    CameraScript s;
    const std::string where = "camera " + d.value("uid", std::string("?"));
    s.width = side(d, "width", s.width, where);
    s.height = side(d, "height", s.height, where);
    s.frameRate = d.value("frameRate", s.frameRate);
    if (!std::isfinite(s.frameRate) || s.frameRate < 1 || s.frameRate > 240) bad(where + ".frameRate must be 1 to 240");
    for (const json& f : d.value("formats", json::array())) {
        CameraFormat format;
        format.pixelFormat = kPixelFormatBGRA;
        format.width = side(f, "width", s.width, where + ".formats");
        format.height = side(f, "height", s.height, where + ".formats");
        for (const json& r : f.value("frameRates", json::array())) {
            if (!r.is_array() || r.size() != 2) bad(where + ".formats.frameRates entries are [min, max]");
            FrameRateRange range{r[0].get<double>(), r[1].get<double>()};
            if (!(range.minFrameRate > 0) || !(range.maxFrameRate >= range.minFrameRate))
                bad(where + ".formats.frameRates need 0 < min <= max");
            format.frameRateRanges.push_back(range);
        }
        s.formats.push_back(std::move(format));
    }
    if (s.formats.empty())
        s.formats.push_back(CameraFormat{kPixelFormatBGRA, s.width, s.height, {FrameRateRange{1.0, s.frameRate}}});
    s.delivers = d.value("delivers", true);
    if (d.contains("resizeAfterFrames")) {
        s.resizeAfterFrames = d["resizeAfterFrames"].get<int64_t>();
        if (*s.resizeAfterFrames < 0) bad(where + ".resizeAfterFrames must not be negative");
        auto [w, h] = sizePair(d.value("resizeTo", json()), where + ".resizeTo");
        s.resizeWidth = w;
        s.resizeHeight = h;
    }
    if (d.contains("vanishAfterFrames")) {
        s.vanishAfterFrames = d["vanishAfterFrames"].get<int64_t>();
        if (*s.vanishAfterFrames < 0) bad(where + ".vanishAfterFrames must not be negative");
    }
    if (d.contains("openError")) s.openError = d["openError"].get<std::string>();
    if (d.contains("configurationError")) s.configurationError = d["configurationError"].get<std::string>();
    s.refusesInput = d.value("refusesInput", false);
    s.refusesOutput = d.value("refusesOutput", false);
    return s;
}

}  // namespace orvo::synthetic
