#include "catalog/window_outline.h"

#include <cctype>
#include <string>

#include "platform/log.h"

namespace orvo {
namespace {

const Logger& outlineLog() {
    static const Logger log(kLogSubsystem, "WindowOutline");
    return log;
}

bool isAlnumASCII(unsigned char c) { return std::isalnum(c) != 0; }

}  // namespace

void WindowOutlineOverlay::showOutline(int64_t windowID, const Color&) {
    outlineLog().info("showOutline called but DISABLED due to bugs (windowID: " + std::to_string(windowID) + ")");
}

void WindowOutlineOverlay::showDisplayOutline(int64_t displayID, const Color&) {
    outlineLog().info("showDisplayOutline called but DISABLED due to bugs (displayID: " + std::to_string(displayID) +
                      ")");
}

void WindowOutlineOverlay::hideOutline() { outlineLog().info("hideOutline called but DISABLED due to bugs"); }

std::optional<Color> colorFromHexString(std::string_view text) {
    // Non-ASCII bytes count as neither letter nor digit: a colour is plain ASCII.
    size_t b = 0, e = text.size();
    while (b < e && !isAlnumASCII(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && !isAlnumASCII(static_cast<unsigned char>(text[e - 1]))) --e;
    std::string_view t = text.substr(b, e - b);

    size_t i = 0;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) i = 2;
    uint64_t v = 0;
    for (; i < t.size() && std::isxdigit(static_cast<unsigned char>(t[i])); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        uint64_t d = std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10);
        v = (v << 4) | d;  // the scanner saturates on overflow; more than 16 digits never has a valid length here
    }

    uint64_t r, g, bl, a;
    switch (t.size()) {
        case 8: r = (v >> 16) & 255; g = (v >> 8) & 255; bl = v & 255; a = v >> 24; break;
        case 6: r = v >> 16; g = (v >> 8) & 255; bl = v & 255; a = 255; break;
        case 3: r = (v / 256) * 17; g = ((v & 255) / 16) * 17; bl = (v & 15) * 17; a = 255; break;
        default: return std::nullopt;
    }
    return Color{double(r) / 255.0, double(g) / 255.0, double(bl) / 255.0, double(a) / 255.0};
}

}  // namespace orvo
