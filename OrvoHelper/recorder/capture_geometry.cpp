#include "recorder/capture_geometry.h"

namespace orvo {

WindowScale windowScaleFactor(const std::vector<CaptureDisplay>& displays, const Rect& frame) {
    WindowScale s;
    Point centre{frame.midX(), frame.midY()};
    for (const auto& d : displays) {
        if (d.frame.contains(centre)) {
            s.factor = double(d.width) / d.frame.width;
            s.containingDisplay = d.displayID;
            break;
        }
    }
    if (s.factor == 1.0 && !displays.empty()) {
        s.factor = double(displays.front().width) / displays.front().frame.width;
        s.fromFirstDisplay = true;
    }
    return s;
}

const CaptureDisplay* audioDisplayForWindow(const std::vector<CaptureDisplay>& displays, const Rect& frame) {
    const CaptureDisplay* best = nullptr;
    double bestArea = -1;
    for (const auto& d : displays) {
        Rect i = d.frame.intersection(frame);
        double area = i.width * i.height;
        if (area > bestArea) {
            bestArea = area;
            best = &d;
        }
    }
    return best;
}

}  // namespace orvo
