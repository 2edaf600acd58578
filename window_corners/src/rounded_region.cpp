#include "rounded_region.h"

#include <algorithm>

namespace window_corners {
namespace {

// Whether the centre of pixel (x, y) of a corner square of side r lies inside the arc centred
// on the square's inner corner (r, r). Doubled coordinates keep it exact: half-integer centres
// never fall on the circle itself.
bool insideArc(std::int64_t x, std::int64_t y, std::int64_t r) {
  const std::int64_t dx = 2 * r - 2 * x - 1;
  const std::int64_t dy = 2 * r - 2 * y - 1;
  return dx * dx + dy * dy <= 4 * r * r;
}

}  // namespace

std::vector<xcb_rectangle_t> roundedRegion(std::uint16_t width, std::uint16_t height,
                                           std::uint32_t radius) {
  std::vector<xcb_rectangle_t> rects;
  if (width == 0 || height == 0) return rects;
  const std::int64_t w = width, h = height;
  const std::int64_t r = std::min<std::int64_t>(radius, std::min(w, h) / 2);
  if (r == 0) {
    rects.push_back({0, 0, width, height});
    return rects;
  }

  // Inset of each of the top r rows; it only grows towards the edge, so one scan finds all.
  std::vector<std::int64_t> inset(r);
  std::int64_t x = 0;
  for (std::int64_t y = r - 1; y >= 0; --y) {
    while (x < r && !insideArc(x, y, r)) ++x;
    inset[y] = x;
  }

  // Rows of equal inset become one band; the bottom bands mirror the top ones.
  struct Band {
    std::int64_t y0, y1, inset;
  };
  std::vector<Band> top;
  for (std::int64_t y = 0; y < r; ++y) {
    if (!top.empty() && top.back().inset == inset[y])
      top.back().y1 = y + 1;
    else
      top.push_back({y, y + 1, inset[y]});
  }
  auto add = [&](std::int64_t y0, std::int64_t y1, std::int64_t in) {
    rects.push_back({static_cast<std::int16_t>(in), static_cast<std::int16_t>(y0),
                     static_cast<std::uint16_t>(w - 2 * in), static_cast<std::uint16_t>(y1 - y0)});
  };
  for (const Band& b : top) add(b.y0, b.y1, b.inset);
  if (h > 2 * r) add(r, h - r, 0);
  for (auto it = top.rbegin(); it != top.rend(); ++it) add(h - it->y1, h - it->y0, it->inset);
  return rects;
}

}  // namespace window_corners
