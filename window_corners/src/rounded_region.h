#pragma once
// The region of a window with its corners cut along circle arcs, as SHAPE rectangles.

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

namespace window_corners {

// Rectangles in y-x banded order covering a width x height window whose four corners are cut
// along circle arcs of `radius` pixels: a pixel stays when its centre lies inside the arc.
// The radius is clamped to half the shorter side; 0 keeps the whole rectangle.
std::vector<xcb_rectangle_t> roundedRegion(std::uint16_t width, std::uint16_t height,
                                           std::uint32_t radius);

}  // namespace window_corners
