#include "display_scale.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "xcb_reply.h"

namespace window_corners {
namespace {

constexpr double kBaseDpi = 96.0;
// Resource databases are a few kilobytes; this bounds the read, in 32-bit units.
constexpr std::uint32_t kMaxResourceWords = 1u << 16;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

double scaleFromResources(std::string_view resources) {
  double scale = 1.0;
  while (!resources.empty()) {
    const auto end = resources.find('\n');
    const std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);

    const auto colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Xft.dpi") continue;
    const std::string value(trim(line.substr(colon + 1)));
    char* rest = nullptr;
    const double dpi = std::strtod(value.c_str(), &rest);
    if (rest != value.c_str() && *rest == '\0' && std::isfinite(dpi) && dpi > 0) scale = dpi / kBaseDpi;
  }
  return scale;
}

double displayScale(xcb_connection_t* c, xcb_window_t root) {
  auto reply = takeReply(c,
                         xcb_get_property(c, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0,
                                          kMaxResourceWords),
                         xcb_get_property_reply);
  if (!reply || reply->format != 8) return 1.0;
  return scaleFromResources(std::string_view(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                             xcb_get_property_value_length(reply.get())));
}

}  // namespace window_corners
