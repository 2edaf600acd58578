#pragma once
// The display's scale factor, as X11 toolkits read it.

#include <xcb/xcb.h>

#include <string_view>

namespace window_corners {

// Xft.dpi of a resource database text over 96; 1 when the entry is missing or not a positive
// number. Later entries override earlier ones, as in the resource database itself.
double scaleFromResources(std::string_view resources);

// Called on the JavaScript thread; one round trip. Reads the RESOURCE_MANAGER property of
// `root`; 1 when it cannot be read.
double displayScale(xcb_connection_t* c, xcb_window_t root);

}  // namespace window_corners
