#pragma once
// Accumulates standard-input bytes and hands out complete, trimmed, non-empty lines. Lines are cut
// at line feeds over the bytes (a line feed never occurs inside a UTF-8 sequence) and each one is
// checked on its own: a line that is not valid UTF-8 is dropped by itself, and a character split
// across two reads simply waits for the rest of its line.
#include <functional>
#include <string>
#include <string_view>

#include "orvo/thread_annotations.h"

namespace orvo {

class InputBufferHandler {
public:
    void append(std::string_view bytes) ORVO_EXCLUDES(queue_);
    // Calls handler for every complete line in input order, inside the handler's lock.
    void processCompleteLines(const std::function<void(const std::string&)>& handler) ORVO_EXCLUDES(queue_);

private:
    Mutex queue_;  // stands for the serial queue "com.orvo.helper.inputBuffer"
    std::string buffer_ ORVO_GUARDED_BY(queue_);
    // Bytes of buffer_ already searched for a line feed: a long line is scanned once, not on
    // every read that adds to it.
    size_t scanned_ ORVO_GUARDED_BY(queue_) = 0;
};

// UTF-8 validity of a byte string on its own (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// Removes leading and trailing Unicode white space and newlines; the text must be valid UTF-8.
std::string_view trimUnicodeWhitespace(std::string_view text);

}  // namespace orvo
