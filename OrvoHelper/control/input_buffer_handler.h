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
    // The longest line kept. The longest real command is a "start" with an output path and a
    // stream URL, a few kilobytes even with paths at the system's limit; a megabyte is far above
    // any of them and costs nothing to hold. A longer line is dropped up to its line feed, with
    // one log line, and never held whole.
    static constexpr size_t kMaxLineBytes = 1 << 20;

    void append(std::string_view bytes) ORVO_EXCLUDES(queue_);
    // Calls handler for every complete line in input order, inside the handler's lock.
    void processCompleteLines(const std::function<void(const std::string&)>& handler) ORVO_EXCLUDES(queue_);

private:
    Mutex queue_;  // stands for the serial queue "com.orvo.helper.inputBuffer"
    // Complete lines (up to completeEnd_) and then the line still open. Every byte is searched
    // for a line feed once, as it arrives.
    std::string buffer_ ORVO_GUARDED_BY(queue_);
    size_t completeEnd_ ORVO_GUARDED_BY(queue_) = 0;
    // Skipping a line past kMaxLineBytes up to its line feed; the bytes skipped so far.
    bool discarding_ ORVO_GUARDED_BY(queue_) = false;
    size_t discarded_ ORVO_GUARDED_BY(queue_) = 0;
};

// UTF-8 validity of a byte string on its own (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
// Removes leading and trailing Unicode white space and newlines; the text must be valid UTF-8.
std::string_view trimUnicodeWhitespace(std::string_view text);

}  // namespace orvo
