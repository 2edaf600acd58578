#pragma once
// The compositor's outputs as the Wayland registry describes them: wl_output for the pixel mode,
// xdg_output for the name and the logical position and size.
#include <cstdint>
#include <string>
#include <vector>

namespace orvo::wayland {

struct Output {
    std::string name;         // the connector name (xdg_output), for example "Meta-0"
    std::string description;
    int32_t x = 0, y = 0;     // logical position in the desktop
    int32_t logicalWidth = 0, logicalHeight = 0;
    int32_t pixelWidth = 0, pixelHeight = 0;  // the current mode
};

// Connects to $WAYLAND_DISPLAY, reads every output and disconnects. Outputs come in the
// registry's order. Throws PlatformError when no compositor answers. Any thread; blocks for a
// few round trips.
std::vector<Output> queryOutputs();

// True when a Wayland compositor accepts a connection.
bool compositorAnswers();

}  // namespace orvo::wayland
