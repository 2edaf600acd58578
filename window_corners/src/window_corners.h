#pragma once
// Rounding a window's corners with the SHAPE extension, and putting its shapes back.
// All run on the JavaScript thread and block on round trips to the X server.

#include "window_target.h"
#include "x_session.h"

namespace window_corners {

// Saves the window's shapes before its first change (a later apply keeps that record), then
// cuts its bounding and input shapes to a rectangle with circle-arc corners of `radius` points
// scaled by the display's scale factor, and watches the window so resizes cut them again.
// False when the window went away or a request failed.
bool applyCorners(XSession& x, const WindowTarget& target, double radius);

// Puts back the saved shapes and drops the record; true also when nothing was saved. False
// only when the window went away meanwhile.
bool restoreCorners(XSession& x, const WindowTarget& target);

// ConfigureNotify of a watched window: cuts the corners again when the window's size no longer
// matches its rounded shape. Errors (the window is gone) are left to the event pump.
void onWindowConfigured(XSession& x, xcb_window_t window);

}  // namespace window_corners
