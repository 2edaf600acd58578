#include "catalog/window_filter.h"

#include <array>
#include <string_view>
#include <unordered_set>

namespace orvo {
namespace {

const std::unordered_set<std::string_view>& excludedBundleIDs() {
    static const std::unordered_set<std::string_view> ids = {
        "com.apple.notificationcenterui", "com.apple.dock", "com.apple.controlcenter",
        "com.apple.systemuiserver", "com.apple.Spotlight", "com.apple.loginwindow",
        "com.apple.screencaptureui", "com.apple.Screenshot", "com.apple.TextInputMenuAgent",
        "com.apple.TextInputSwitcher", "com.apple.universalaccessAuthWarn", "com.apple.ScreenSaver.Engine",
        "com.apple.SecurityAgent", "com.apple.CoreServicesUIAgent", "com.apple.AXVisualSupportAgent",
        "com.apple.WindowManager", "com.apple.AirPlayUIAgent",
    };
    return ids;
}

constexpr std::array<std::string_view, 9> kExcludedTitleFragments = {
    "Item-0", "StatusIndicator", "BentoBox", "Clock", "FocusModes", "Menubar", "Battery", "WiFi", "Sound"};

constexpr double kMinWindowSide = 100;
constexpr double kMaxWindowOrigin = 10000;

}  // namespace

bool isRecordableWindow(const CaptureWindow& w) {
    if (!w.owningApplication) return false;
    if (!w.title || w.title->empty()) return false;
    if (excludedBundleIDs().count(w.owningApplication->bundleIdentifier)) return false;
    if (w.frame.width < kMinWindowSide) return false;
    if (w.frame.height < kMinWindowSide) return false;
    for (std::string_view fragment : kExcludedTitleFragments)
        if (w.title->find(fragment) != std::string::npos) return false;
    if (w.frame.minX() > kMaxWindowOrigin) return false;
    if (w.frame.minY() > kMaxWindowOrigin) return false;
    return true;
}

}  // namespace orvo
