#include "saved_state.h"

#include <bit>
#include <cmath>

#include "xcb_reply.h"

namespace window_corners {
namespace {

constexpr std::uint32_t kMagic = 0x57435331;  // "WCS1": layout version 1
constexpr std::uint32_t kBoundingShaped = 1u << 0;
constexpr std::uint32_t kInputShaped = 1u << 1;
// Saved regions come from the server, so their size is the server's; this only keeps a
// damaged property from being read without end, in 32-bit units.
constexpr std::uint32_t kMaxStateWords = 1u << 22;
constexpr std::size_t kChangePropertyHeaderWords = 6;
constexpr std::size_t kShapeRectanglesHeaderWords = 4;

void encodeShape(std::vector<std::uint32_t>& out, const SavedShape& shape) {
  out.push_back(shape.ordering);
  out.push_back(static_cast<std::uint32_t>(shape.rects.size()));
  for (const xcb_rectangle_t& r : shape.rects) {
    out.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(r.x)));
    out.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(r.y)));
    out.push_back(r.width);
    out.push_back(r.height);
  }
}

bool decodeShape(const std::uint32_t*& p, const std::uint32_t* end, SavedShape& shape) {
  if (end - p < 2) return false;
  const std::uint32_t ordering = *p++;
  const std::uint32_t count = *p++;
  if (ordering > XCB_CLIP_ORDERING_YX_BANDED || count > static_cast<std::size_t>(end - p) / 4)
    return false;
  shape.ordering = static_cast<std::uint8_t>(ordering);
  shape.rects.resize(count);
  for (xcb_rectangle_t& r : shape.rects) {
    const auto x = static_cast<std::int32_t>(*p++), y = static_cast<std::int32_t>(*p++);
    const std::uint32_t w = *p++, h = *p++;
    if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX || w > UINT16_MAX ||
        h > UINT16_MAX)
      return false;
    r = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
         static_cast<std::uint16_t>(h)};
  }
  return true;
}

SavedShape shapeFrom(const xcb_shape_get_rectangles_reply_t* reply) {
  SavedShape shape;
  shape.shaped = true;
  shape.ordering = reply->ordering;
  const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(reply);
  shape.rects.assign(rects, rects + xcb_shape_get_rectangles_rectangles_length(reply));
  return shape;
}

bool coversWindow(const SavedShape& shape, std::uint16_t width, std::uint16_t height) {
  if (shape.rects.size() != 1) return false;
  const xcb_rectangle_t& r = shape.rects.front();
  return r.x <= 0 && r.y <= 0 && r.x + r.width >= width && r.y + r.height >= height;
}

bool fitsOneRequest(const XSession& x, std::size_t words) {
  return words <= xcb_get_maximum_request_length(x.connection());
}

}  // namespace

std::vector<std::uint32_t> encodeState(const ZephraWindowCornersState& state) {
  std::vector<std::uint32_t> out;
  out.reserve(8 + 4 * (state.bounding.rects.size() + state.input.rects.size()));
  const auto radius = std::bit_cast<std::uint64_t>(state.radius);
  out.push_back(kMagic);
  out.push_back(static_cast<std::uint32_t>(radius));
  out.push_back(static_cast<std::uint32_t>(radius >> 32));
  out.push_back((state.bounding.shaped ? kBoundingShaped : 0) | (state.input.shaped ? kInputShaped : 0));
  encodeShape(out, state.bounding);
  encodeShape(out, state.input);
  return out;
}

std::optional<ZephraWindowCornersState> decodeState(const std::uint32_t* words, std::size_t count) {
  if (count < 4 || words[0] != kMagic) return std::nullopt;
  ZephraWindowCornersState state;
  state.radius = std::bit_cast<double>(static_cast<std::uint64_t>(words[1]) |
                                       static_cast<std::uint64_t>(words[2]) << 32);
  if (!std::isfinite(state.radius)) return std::nullopt;
  state.bounding.shaped = words[3] & kBoundingShaped;
  state.input.shaped = words[3] & kInputShaped;
  const std::uint32_t* p = words + 4;
  const std::uint32_t* end = words + count;
  if (!decodeShape(p, end, state.bounding) || !decodeShape(p, end, state.input) || p != end)
    return std::nullopt;
  return state;
}

xcb_get_property_cookie_t requestAttachment(const XSession& x, xcb_window_t window) {
  return xcb_get_property(x.connection(), 0, window, x.atoms().state, XCB_ATOM_ANY, 0, kMaxStateWords);
}

Attachment readAttachment(const XSession& x, xcb_get_property_cookie_t cookie) {
  Attachment result;
  auto reply = takeReply(x.connection(), cookie, xcb_get_property_reply);
  if (!reply) return result;
  result.windowExists = true;
  result.attached = reply->type != XCB_NONE;
  if (result.attached && reply->type == XCB_ATOM_CARDINAL && reply->format == 32 &&
      reply->bytes_after == 0) {
    result.state = decodeState(static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())),
                               static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4);
  }
  return result;
}

std::optional<ZephraWindowCornersState> captureShapes(const XSession& x, xcb_window_t window,
                                                      std::uint16_t width, std::uint16_t height) {
  xcb_connection_t* c = x.connection();
  const auto extentsCookie = xcb_shape_query_extents(c, window);
  const auto boundingCookie = xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING);
  const auto inputCookie = xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT);
  auto extents = takeReply(c, extentsCookie, xcb_shape_query_extents_reply);
  auto bounding = takeReply(c, boundingCookie, xcb_shape_get_rectangles_reply);
  auto input = takeReply(c, inputCookie, xcb_shape_get_rectangles_reply);
  if (!extents || !bounding || !input) return std::nullopt;

  // The server answers an unshaped kind with its default rectangle: only the bounding kind
  // says whether it is set.
  ZephraWindowCornersState state;
  if (extents->bounding_shaped) state.bounding = shapeFrom(bounding.get());
  state.input = shapeFrom(input.get());
  if (coversWindow(state.input, width, height)) state.input = SavedShape{};
  return state;
}

std::optional<xcb_void_cookie_t> writeState(const XSession& x, xcb_window_t window,
                                            const ZephraWindowCornersState& state) {
  const std::vector<std::uint32_t> words = encodeState(state);
  if (words.size() > kMaxStateWords || !fitsOneRequest(x, kChangePropertyHeaderWords + words.size()))
    return std::nullopt;
  return xcb_change_property_checked(x.connection(), XCB_PROP_MODE_REPLACE, window, x.atoms().state,
                                     XCB_ATOM_CARDINAL, 32, static_cast<std::uint32_t>(words.size()),
                                     words.data());
}

xcb_void_cookie_t removeState(const XSession& x, xcb_window_t window) {
  return xcb_delete_property_checked(x.connection(), window, x.atoms().state);
}

std::optional<xcb_void_cookie_t> putBackShape(const XSession& x, xcb_window_t window,
                                              xcb_shape_kind_t kind, const SavedShape& shape) {
  if (!shape.shaped)
    return xcb_shape_mask_checked(x.connection(), XCB_SHAPE_SO_SET, kind, window, 0, 0, XCB_NONE);
  if (!fitsOneRequest(x, kShapeRectanglesHeaderWords + 2 * shape.rects.size())) return std::nullopt;
  return xcb_shape_rectangles_checked(x.connection(), XCB_SHAPE_SO_SET, kind, shape.ordering, window, 0,
                                      0, static_cast<std::uint32_t>(shape.rects.size()),
                                      shape.rects.data());
}

}  // namespace window_corners
