#pragma once
// Waits for a value delivered by another thread (a connection's readiness, a reply) against a
// time limit, on the executor's Completion: no thread of its own. Whichever comes first decides:
// the delivered value, an error delivered in its place, or the URL error "timed out".
#include <chrono>
#include <cmath>
#include <exception>
#include <variant>

#include "platform/executor.h"
#include "streaming/url_error.h"

namespace orvo {

// What an operation delivers: its value, or the error it ended with.
template <class T>
using Outcome = std::variant<T, std::exception_ptr>;

// Blocks the caller for at most about `seconds`. `seconds` must be finite and not negative (a
// bad value counts as 0). The operation is not waited for past the limit: whoever delivers
// later finds nobody listening, which Completion allows.
template <class T>
T withTimeout(double seconds, const Completion<Outcome<T>>& done) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    auto outcome = done.wait({}, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
    if (!outcome) throw urlError(URLErrorCode::timedOut);
    if (auto* error = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*error);
    return std::get<T>(std::move(*outcome));
}

}  // namespace orvo
