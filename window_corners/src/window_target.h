#pragma once
// Which windows the addon may round: the X analogue of a window's content view with a layer.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

#include "saved_state.h"
#include "x_session.h"

namespace window_corners {

struct WindowTarget {
  xcb_window_t window = XCB_NONE;
  xcb_window_t root = XCB_NONE;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Attachment attachment;  // what the window carries under kOriginalStateKey
};

// Called on the JavaScript thread; one round trip. The target when `window` names an existing,
// mapped InputOutput window that is a top-level client: a child of the root, or a window a
// window manager has reparented into its frame (it carries WM_STATE). Empty otherwise; an ID
// that names no window is answered by an X error, which is consumed here.
std::optional<WindowTarget> resolveTarget(const XSession& x, xcb_window_t window);

}  // namespace window_corners
