#pragma once
// Accumulates standard-input text and hands out complete, trimmed, non-empty lines.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace orvo {

class InputBufferHandler {
public:
    void append(std::string_view text);
    // Calls handler for every complete line in input order, inside the handler's lock.
    void processCompleteLines(const std::function<void(const std::string&)>& handler);

private:
    std::mutex queue_;  // stands for the serial queue "com.orvo.helper.inputBuffer"
    std::string buffer_;
};

// UTF-8 validity of one chunk on its own (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// Removes leading and trailing Unicode white space and newlines; the text must be valid UTF-8.
std::string_view trimUnicodeWhitespace(std::string_view text);

}  // namespace orvo
