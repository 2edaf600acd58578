#pragma once
// Displays (RandR monitors) and application windows (EWMH client list) of an X screen.
#include "platform/capture_service.h"
#include "platform/linux/x11_connection.h"

namespace orvo::x11 {

struct DisplayList {
    std::vector<CaptureDisplay> displays;
    uint32_t mainDisplayID = 0;  // the primary monitor, else the first
};

// Display IDs are the monitors' name atoms: stable for as long as the monitor exists, and never
// 0. Without RandR 1.5 the whole screen is one display with ID 1. Points equal pixels.
DisplayList queryDisplays(Connection& conn);

// Front-most first. Throws PlatformError when the connection is broken.
std::vector<CaptureWindow> queryWindows(Connection& conn, bool excludingDesktopWindows, bool onScreenWindowsOnly);

// Text of a window-name property as UTF-8: UTF8_STRING as it is, STRING (Latin-1) converted,
// anything that is not valid UTF-8 read as Latin-1.
std::string windowTextToUtf8(const std::vector<uint8_t>& bytes, bool declaredUtf8);

}  // namespace orvo::x11
