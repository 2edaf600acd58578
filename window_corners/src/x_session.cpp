#include "x_session.h"

#include <uv.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "saved_state.h"
#include "xcb_reply.h"

namespace window_corners {
namespace {

xcb_intern_atom_cookie_t intern(xcb_connection_t* c, const char* name) {
  return xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
}

xcb_atom_t atomOf(xcb_connection_t* c, xcb_intern_atom_cookie_t cookie) {
  auto reply = takeReply(c, cookie, xcb_intern_atom_reply);
  return reply ? reply->atom : XCB_NONE;
}

}  // namespace

std::unique_ptr<XSession> XSession::open(uv_loop_s* loop, ConfigureHandler onConfigure) {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return nullptr;
  }
  xcb_prefetch_extension_data(conn, &xcb_shape_id);
  const auto stateCookie = intern(conn, kOriginalStateKey);
  const auto wmStateCookie = intern(conn, "WM_STATE");
  XAtoms atoms;
  atoms.state = atomOf(conn, stateCookie);
  atoms.wmState = atomOf(conn, wmStateCookie);
  // Input shapes came with SHAPE 1.1.
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(conn, &xcb_shape_id);
  XcbReply<xcb_shape_query_version_reply_t> version;
  if (shape && shape->present)
    version = takeReply(conn, xcb_shape_query_version(conn), xcb_shape_query_version_reply);
  const bool inputShapes =
      version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 1));
  if (!inputShapes || atoms.state == XCB_NONE || atoms.wmState == XCB_NONE) {
    xcb_disconnect(conn);
    return nullptr;
  }
  std::unique_ptr<XSession> session(new XSession(conn, atoms, onConfigure));
  if (!session->watch(loop)) return nullptr;
  return session;
}

bool XSession::watch(uv_loop_s* loop) {
  auto* poll = new uv_poll_t;
  if (uv_poll_init(loop, poll, xcb_get_file_descriptor(conn_)) != 0) {
    delete poll;
    return false;
  }
  poll->data = this;
  const int started = uv_poll_start(poll, UV_READABLE, [](uv_poll_t* handle, int status, int) {
    auto* self = static_cast<XSession*>(handle->data);
    if (status < 0) {
      self->stopWatching();
      return;
    }
    try {
      self->pump();
    } catch (...) {
      // Out of memory: the events stay queued for the next round.
    }
  });
  // Watching rounded windows must not keep the process alive.
  uv_unref(reinterpret_cast<uv_handle_t*>(poll));
  poll_ = poll;
  if (started != 0) {
    stopWatching();
    return false;
  }
  return true;
}

void XSession::stopWatching() {
  if (!poll_) return;
  uv_poll_stop(poll_);
  uv_close(reinterpret_cast<uv_handle_t*>(poll_),
           [](uv_handle_t* handle) { delete reinterpret_cast<uv_poll_t*>(handle); });
  poll_ = nullptr;
}

XSession::~XSession() {
  // The poll leaves the loop before its descriptor is closed.
  stopWatching();
  xcb_disconnect(conn_);
}

bool XSession::broken() const { return xcb_connection_has_error(conn_) != 0 || poll_ == nullptr; }

void XSession::pump() {
  std::vector<xcb_window_t> configured;
  while (!xcb_connection_has_error(conn_)) {
    configured.clear();
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
      // A moving or resizing window sends many; one look per window and batch is enough.
      if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
        const xcb_window_t window = reinterpret_cast<xcb_configure_notify_event_t*>(event)->window;
        if (std::find(configured.begin(), configured.end(), window) == configured.end())
          configured.push_back(window);
      }
      std::free(event);
    }
    if (configured.empty()) break;
    // Handling needs round trips, which may queue further events: go round again.
    for (xcb_window_t window : configured) onConfigure_(*this, window);
  }
  if (xcb_connection_has_error(conn_)) stopWatching();
}

}  // namespace window_corners
