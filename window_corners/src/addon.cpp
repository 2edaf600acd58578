// The window_corners addon: setCornerRadius(handle, radius) for X11 windows. The handle is the
// 8-byte buffer a desktop shell hands out as a window's native handle: the window ID of its
// top-level X window, in native byte order. Every call runs on the JavaScript thread and
// answers true or false; nothing here throws into JavaScript.

#include <node_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "window_corners.h"
#include "window_target.h"
#include "x_session.h"

namespace window_corners {
namespace {

constexpr double kMaxRadius = 64.0;
constexpr std::size_t kHandleBytes = 8;
constexpr std::uint64_t kMaxWindowId = 0x1fffffff;  // X resource IDs have 29 bits

// One per Node environment (main thread, each worker): its X connection, opened at the first
// call and again after a failure, so that the module loads without an X server.
struct Environment {
  std::unique_ptr<XSession> session;
};

XSession* sessionFor(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok || !data) return nullptr;
  auto* environment = static_cast<Environment*>(data);
  if (environment->session && environment->session->broken()) environment->session.reset();
  if (!environment->session) {
    uv_loop_s* loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) return nullptr;
    environment->session = XSession::open(loop, onWindowConfigured);
  }
  return environment->session.get();
}

std::optional<xcb_window_t> windowFromHandle(napi_env env, napi_value handle) {
  bool isBuffer = false;
  if (napi_is_buffer(env, handle, &isBuffer) != napi_ok || !isBuffer) return std::nullopt;
  void* data = nullptr;
  std::size_t length = 0;
  if (napi_get_buffer_info(env, handle, &data, &length) != napi_ok || !data || length != kHandleBytes)
    return std::nullopt;
  std::uint64_t id = 0;
  std::memcpy(&id, data, kHandleBytes);
  if (id == 0 || id > kMaxWindowId) return std::nullopt;
  return static_cast<xcb_window_t>(id);
}

// The window is checked before the radius: a bad handle is false whatever the radius.
bool setCornerRadius(napi_env env, XSession& x, xcb_window_t window, napi_value radiusArg) {
  const auto target = resolveTarget(x, window);
  if (!target) return false;
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, radiusArg, &type) != napi_ok) return false;
  if (type == napi_null) return restoreCorners(x, *target);
  double radius = 0;
  if (napi_get_value_double(env, radiusArg, &radius) != napi_ok) return false;
  if (!std::isfinite(radius) || radius <= 0 || radius > kMaxRadius) return false;
  return applyCorners(x, *target, radius);
}

bool setCornerRadius(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < 2) return false;
  const auto window = windowFromHandle(env, argv[0]);
  if (!window) return false;
  XSession* x = sessionFor(env);
  if (!x) return false;
  const bool result = setCornerRadius(env, *x, *window, argv[1]);
  x->pump();
  return result;
}

napi_value SetCornerRadius(napi_env env, napi_callback_info info) {
  bool result = false;
  try {
    result = setCornerRadius(env, info);
  } catch (...) {
    result = false;
  }
  napi_value value = nullptr;
  napi_get_boolean(env, result, &value);
  return value;
}

napi_value registerModule(napi_env env, napi_value exports) {
  auto environment = std::make_unique<Environment>();
  if (napi_set_instance_data(
          env, environment.get(),
          [](napi_env, void* data, void*) { delete static_cast<Environment*>(data); },
          nullptr) == napi_ok)
    environment.release();
  const napi_property_descriptor property = {
      "setCornerRadius", nullptr, SetCornerRadius, nullptr, nullptr, nullptr, napi_enumerable, nullptr};
  napi_define_properties(env, exports, 1, &property);
  return exports;
}

}  // namespace
}  // namespace window_corners

NAPI_MODULE_INIT() { return window_corners::registerModule(env, exports); }
