#pragma once
// Ownership of xcb replies, and collecting a reply whose error nobody reports: a failed request
// gives an empty reply and its error is freed here, never printed.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace window_corners {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <class Reply>
using XcbReply = std::unique_ptr<Reply, FreeDeleter>;

// `replyFn` is the request's xcb_*_reply function. Blocks until the server answers.
template <class Cookie, class Reply>
XcbReply<Reply> takeReply(xcb_connection_t* c, Cookie cookie,
                          Reply* (*replyFn)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
  xcb_generic_error_t* error = nullptr;
  Reply* reply = replyFn(c, cookie, &error);
  std::free(error);
  return XcbReply<Reply>(reply);
}

// Whether a request sent with its _checked variant succeeded. Blocks until the server answers.
inline bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return error == nullptr;
}

}  // namespace window_corners
