#pragma once
// Numbers as the parent and the playlist read them: the shortest decimal text that reads back as
// the same double, with ".0" after whole numbers (5 -> "5.0", 2.5 -> "2.5").
#include <charconv>
#include <string>

namespace orvo {

inline std::string shortestDecimalText(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "nan";
    std::string text(buf, end);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

}  // namespace orvo
