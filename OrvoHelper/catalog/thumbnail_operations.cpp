// The recorder's thumbnail operations: made by the catalog from the recorder's platform.
#include "catalog/thumbnails.h"
#include "recorder/screen_recorder.h"

namespace orvo {

std::string ScreenRecorder::generateDisplayThumbnail(uint32_t displayID, int64_t width) {
    return orvo::generateDisplayThumbnail(platform(), displayID, width);
}

std::string ScreenRecorder::generateWindowThumbnail(uint32_t windowID, int64_t width) {
    return orvo::generateWindowThumbnail(platform(), windowID, width);
}

}  // namespace orvo
