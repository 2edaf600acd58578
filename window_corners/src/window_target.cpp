#include "window_target.h"

#include "xcb_reply.h"

namespace window_corners {

std::optional<WindowTarget> resolveTarget(const XSession& x, xcb_window_t window) {
  xcb_connection_t* c = x.connection();
  // All questions at once: one round trip, and every reply is collected whatever the answers.
  const auto attributesCookie = xcb_get_window_attributes(c, window);
  const auto geometryCookie = xcb_get_geometry(c, window);
  const auto treeCookie = xcb_query_tree(c, window);
  const auto wmStateCookie = xcb_get_property(c, 0, window, x.atoms().wmState, XCB_ATOM_ANY, 0, 0);
  const auto stateCookie = requestAttachment(x, window);
  auto attributes = takeReply(c, attributesCookie, xcb_get_window_attributes_reply);
  auto geometry = takeReply(c, geometryCookie, xcb_get_geometry_reply);
  auto tree = takeReply(c, treeCookie, xcb_query_tree_reply);
  auto wmState = takeReply(c, wmStateCookie, xcb_get_property_reply);
  Attachment attachment = readAttachment(x, stateCookie);
  if (!attributes || !geometry || !tree || !wmState || !attachment.windowExists) return std::nullopt;

  if (attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) return std::nullopt;
  if (attributes->map_state == XCB_MAP_STATE_UNMAPPED) return std::nullopt;
  const bool topLevel = tree->parent == tree->root || wmState->type != XCB_NONE;
  if (!topLevel || window == tree->root) return std::nullopt;
  return WindowTarget{window, tree->root, geometry->width, geometry->height, std::move(attachment)};
}

}  // namespace window_corners
