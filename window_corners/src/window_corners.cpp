#include "window_corners.h"

#include <xcb/shape.h>

#include <algorithm>
#include <cmath>

#include "display_scale.h"
#include "rounded_region.h"
#include "saved_state.h"
#include "xcb_reply.h"

namespace window_corners {
namespace {

std::uint32_t pixelRadius(double radius, double scale) {
  const double pixels = std::round(radius * scale);
  return pixels >= UINT16_MAX ? UINT16_MAX : static_cast<std::uint32_t>(pixels);
}

struct CutCookies {
  xcb_void_cookie_t bounding, input;
};

// xcb_shape_rectangles or its _checked variant.
using SendRectangles = xcb_void_cookie_t (*)(xcb_connection_t*, xcb_shape_op_t, xcb_shape_kind_t,
                                             std::uint8_t, xcb_window_t, std::int16_t, std::int16_t,
                                             std::uint32_t, const xcb_rectangle_t*);

CutCookies cutCorners(const XSession& x, xcb_window_t window, std::uint16_t width,
                      std::uint16_t height, std::uint32_t radius, SendRectangles send) {
  const auto rects = roundedRegion(width, height, radius);
  const auto count = static_cast<std::uint32_t>(rects.size());
  xcb_connection_t* c = x.connection();
  // The input shape follows the visible one, so clicks in a cut corner reach what is beneath.
  return {send(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window, 0,
               0, count, rects.data()),
          send(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_YX_BANDED, window, 0, 0,
               count, rects.data())};
}

void watchStructure(const XSession& x, xcb_window_t window, bool on) {
  // This connection's own event selection on the window; the owner's is not touched.
  const std::uint32_t mask = on ? XCB_EVENT_MASK_STRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(x.connection(), window, XCB_CW_EVENT_MASK, &mask);
}

}  // namespace

bool applyCorners(XSession& x, const WindowTarget& target, double radius) {
  // Once saved, the record is only updated with the radius; a record this version cannot
  // read is replaced by the shapes the window has now.
  ZephraWindowCornersState state;
  if (target.attachment.state) {
    state = *target.attachment.state;
  } else {
    auto captured = captureShapes(x, target.window, target.width, target.height);
    if (!captured) return false;
    state = std::move(*captured);
  }
  state.radius = radius;
  const double scale = displayScale(x.connection(), target.root);

  // The record goes first: the server applies one client's requests in order, so no shape of
  // the window changes before its old ones are saved.
  const auto written = writeState(x, target.window, state);
  if (!written) return false;
  watchStructure(x, target.window, true);
  const CutCookies cut = cutCorners(x, target.window, target.width, target.height,
                                    pixelRadius(radius, scale), xcb_shape_rectangles_checked);
  const bool wrote = succeeded(x.connection(), *written);
  const bool cutBounding = succeeded(x.connection(), cut.bounding);
  const bool cutInput = succeeded(x.connection(), cut.input);
  return wrote && cutBounding && cutInput;
}

bool restoreCorners(XSession& x, const WindowTarget& target) {
  if (!target.attachment.attached) return true;
  xcb_connection_t* c = x.connection();
  bool ok = true;
  // A record this version cannot read is dropped; the shapes stay as they are.
  if (const auto& state = target.attachment.state) {
    const auto bounding = putBackShape(x, target.window, XCB_SHAPE_SK_BOUNDING, state->bounding);
    const auto input = putBackShape(x, target.window, XCB_SHAPE_SK_INPUT, state->input);
    ok = bounding && input;
    if (bounding) ok = succeeded(c, *bounding) && ok;
    if (input) ok = succeeded(c, *input) && ok;
    if (!ok) return false;
  }
  watchStructure(x, target.window, false);
  return succeeded(c, removeState(x, target.window));
}

void onWindowConfigured(XSession& x, xcb_window_t window) {
  xcb_connection_t* c = x.connection();
  const auto geometryCookie = xcb_get_geometry(c, window);
  const auto extentsCookie = xcb_shape_query_extents(c, window);
  const auto stateCookie = requestAttachment(x, window);
  auto geometry = takeReply(c, geometryCookie, xcb_get_geometry_reply);
  auto extents = takeReply(c, extentsCookie, xcb_shape_query_extents_reply);
  const Attachment attachment = readAttachment(x, stateCookie);
  if (!geometry || !extents || !attachment.state) return;

  // A rounded shape spans the whole window: matching extents mean it was a move, or a resize
  // already handled.
  if (extents->bounding_shaped && extents->bounding_shape_extents_x == 0 &&
      extents->bounding_shape_extents_y == 0 &&
      extents->bounding_shape_extents_width == geometry->width &&
      extents->bounding_shape_extents_height == geometry->height)
    return;
  const double scale = displayScale(c, geometry->root);
  // Nobody waits for an answer: an error (the window just went away) reaches the pump, which
  // drops it.
  cutCorners(x, window, geometry->width, geometry->height,
             pixelRadius(attachment.state->radius, scale), xcb_shape_rectangles);
  xcb_flush(c);
}

}  // namespace window_corners
