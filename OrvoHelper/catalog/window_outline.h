#pragma once
// Window highlight overlay. Drawing is switched off: the overlay accepts requests and logs them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo {

// A colour with components in 0...1.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    static Color systemBlue() { return {0.0, 122.0 / 255.0, 1.0, 1.0}; }
};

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
