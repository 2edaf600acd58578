#include "streaming/stream_url.h"

#include <algorithm>
#include <cctype>

namespace orvo {
namespace {

// Characters a URL may hold as they stand (unreserved, reserved and the percent sign).
bool urlCharacter(unsigned char c) {
    if (std::isalnum(c)) return true;
    static constexpr std::string_view kOther = "-._~:/?#[]@!$&'()*+,;=%";
    return kOther.find(char(c)) != std::string_view::npos;
}

}  // namespace

std::optional<StreamURL> parseStreamURL(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return urlCharacter(c); }))
        return std::nullopt;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha((unsigned char)text[0])) return std::nullopt;
    StreamURL url;
    for (char c : text.substr(0, colon)) {
        if (!std::isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme += char(std::tolower((unsigned char)c));
    }
    std::string_view rest = text.substr(colon + 1);
    // Text such as "mailto:x" succeeds with an empty host, so a caller that needs a host must
    // check for it.
    if (rest.substr(0, 2) != "//") return url;  // no authority, so no host
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // Brackets are handled first because an IPv6 address contains colons itself, and the last one
    // would be mistaken for the port separator.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    url.host = std::string(host);
    if (!port.empty()) {
        // Five digits at most keep stoi within int; 99999 still converts and is then refused by
        // the range check.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit((unsigned char)c); }))
            return std::nullopt;
        int value = std::stoi(std::string(port));
        if (value > 65535) return std::nullopt;
        url.port = value;
    }
    return url;
}

}  // namespace orvo
