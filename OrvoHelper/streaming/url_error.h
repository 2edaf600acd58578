#pragma once
// The URL errors streamers raise: an unusable URL, and a connection that did not come up in time.
#include "platform/platform_error.h"

namespace orvo {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

enum class URLErrorCode : long { badURL = -1000, timedOut = -1001 };

inline PlatformError urlError(URLErrorCode code) {
    switch (code) {
        case URLErrorCode::badURL: return PlatformError("bad URL", kURLErrorDomain, long(code));
        case URLErrorCode::timedOut: break;
    }
    return PlatformError("The request timed out.", kURLErrorDomain, long(URLErrorCode::timedOut));
}

inline bool isURLError(const PlatformError& e, URLErrorCode code) {
    return e.domain() == kURLErrorDomain && e.code() == long(code);
}

}  // namespace orvo
