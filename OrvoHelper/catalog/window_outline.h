#pragma once
// Window highlight overlay. Drawing is switched off: the overlay accepts requests and logs them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "recorder/screen_recorder.h"

namespace orvo {

class WindowOutlineOverlay {
public:
    void showOutline(int64_t windowID, const Color& color);
    void showDisplayOutline(int64_t displayID, const Color& color);
    void hideOutline();
};

// Parses "#RGB", "RRGGBB" or "AARRGGBB" (surrounding non-alphanumerics ignored) the way the
// platform's hex scanner does; nothing for any other length.
std::optional<Color> colorFromHexString(std::string_view text);

}  // namespace orvo
