#pragma once
// The byte-exact response encoder.
#include <optional>
#include <string>

#include "protocol/json_string.h"
#include "protocol/response.h"

namespace orvo {

// Compact JSON, keys in declaration order with `type` first, absent fields left out, the
// solidus escaped, other non-ASCII as UTF-8. Empty when a number is not finite.
std::optional<std::string> encodeResponse(const Response& response);

}  // namespace orvo
