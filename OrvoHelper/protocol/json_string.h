#pragma once
// The one JSON string escaper of every line the helper writes: the responses and the monitor's
// events escape alike (the solidus too).
#include <string>

namespace orvo {

// Appends `text` as a JSON string literal, quotes included.
void appendJSONString(std::string& out, const std::string& text);

}  // namespace orvo
