#pragma once
// A window's shapes from before its corners were first rounded. The record lives on the window
// itself, as the property kOriginalStateKey, so that it lasts from call to call (and across
// addon instances) and ends with the window; the addon keeps none of it.

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "x_session.h"

namespace window_corners {

inline constexpr char kOriginalStateKey[] = "_ZEPHRA_WINDOW_CORNERS_STATE";

struct SavedShape {
  // False: the window had no shape of this kind, so the default region, which follows the
  // window's size, is what restore puts back.
  bool shaped = false;
  std::uint8_t ordering = XCB_CLIP_ORDERING_UNSORTED;
  std::vector<xcb_rectangle_t> rects;
};

struct ZephraWindowCornersState {
  double radius = 0;  // the radius last applied, in points: a resize cuts the corners again with it
  SavedShape bounding;
  SavedShape input;
};

// The property's contents: 32-bit words in the client's byte order (the server converts).
std::vector<std::uint32_t> encodeState(const ZephraWindowCornersState& state);
// Empty for words that are not a record of this version.
std::optional<ZephraWindowCornersState> decodeState(const std::uint32_t* words, std::size_t count);

// What a window carries under kOriginalStateKey.
struct Attachment {
  bool windowExists = false;
  bool attached = false;                          // the property is there...
  std::optional<ZephraWindowCornersState> state;  // ...and holds a readable record
};

// Reading is split in request and answer so callers can send it with their other requests.
// All run on the JavaScript thread; readAttachment blocks for the reply.
xcb_get_property_cookie_t requestAttachment(const XSession& x, xcb_window_t window);
Attachment readAttachment(const XSession& x, xcb_get_property_cookie_t cookie);

// The window's current bounding and input shapes for a window of width x height; one round
// trip. Empty when the window is gone. An input shape of one rectangle that covers the whole
// window cannot be told from none; it is saved as none, which is the same region.
std::optional<ZephraWindowCornersState> captureShapes(const XSession& x, xcb_window_t window,
                                                      std::uint16_t width, std::uint16_t height);

// Sends the record (replacing any); empty when it is too large for one request.
std::optional<xcb_void_cookie_t> writeState(const XSession& x, xcb_window_t window,
                                            const ZephraWindowCornersState& state);
xcb_void_cookie_t removeState(const XSession& x, xcb_window_t window);

// Sets one kind of shape (XCB_SHAPE_SK_*) to the saved one; empty when too large for one request.
std::optional<xcb_void_cookie_t> putBackShape(const XSession& x, xcb_window_t window,
                                              xcb_shape_kind_t kind, const SavedShape& shape);

}  // namespace window_corners
