#pragma once
// The parts of a stream URL the streamers use: scheme, host and port (RFC 3986 syntax).
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

struct StreamURL {
    std::string scheme;  // lower case
    std::string host;    // without brackets for IPv6 literals; empty when the URL has none
    std::optional<int> port;
};

// None when the text is not a URL (bad characters, no scheme, a port that is not a number).
std::optional<StreamURL> parseStreamURL(std::string_view text);

}  // namespace orvo
