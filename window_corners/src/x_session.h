#pragma once
// The addon's own X connection for one Node environment. Its file descriptor is watched on
// that environment's event loop, so resizes of rounded windows are handled there, without a
// thread of the addon's own. Everything here runs on the environment's JavaScript thread.

#include <xcb/xcb.h>

#include <memory>

struct uv_loop_s;
struct uv_poll_s;

namespace window_corners {

struct XAtoms {
  xcb_atom_t state = XCB_NONE;    // the saved-state property (kOriginalStateKey)
  xcb_atom_t wmState = XCB_NONE;  // WM_STATE: set by a window manager on the clients it manages
};

class XSession {
 public:
  // Called for each window whose size or position changed, once per batch of events.
  using ConfigureHandler = void (*)(XSession&, xcb_window_t);

  // Connects to $DISPLAY; blocks while connecting. Null when no X server answers.
  static std::unique_ptr<XSession> open(uv_loop_s* loop, ConfigureHandler onConfigure);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  xcb_connection_t* connection() const { return conn_; }
  const XAtoms& atoms() const { return atoms_; }
  // The connection failed (the server went away); the session must be replaced.
  bool broken() const;

  // Handles every event received so far, errors of unchecked requests included (dropped
  // silently). Call after each use of the connection: waiting for a reply can leave events
  // queued inside xcb with nothing left on the socket to wake the event loop. Reading never
  // blocks; the configure handler's round trips do.
  void pump();

 private:
  XSession(xcb_connection_t* conn, XAtoms atoms, ConfigureHandler onConfigure)
      : conn_(conn), atoms_(atoms), onConfigure_(onConfigure) {}
  bool watch(uv_loop_s* loop);
  void stopWatching();

  xcb_connection_t* conn_;
  XAtoms atoms_;
  ConfigureHandler onConfigure_;
  uv_poll_s* poll_ = nullptr;  // owned; freed by its close callback
};

}  // namespace window_corners
