#pragma once
// Where streamers send what the parent sees: plain-text diagnostic lines and "debug" responses.
// The owner connects these to its response channel; streaming/ does not know that channel.
#include <functional>
#include <string>

namespace orvo {

struct StreamingDiagnostics {
    // A plain-text line on standard output ("HLS DEBUG: ..."). Any thread.
    std::function<void(const std::string&)> printLine;
    // A {"type":"debug"} response with the text in `state`. Any thread.
    std::function<void(const std::string&)> debugResponse;

    void print(const std::string& line) const {
        if (printLine) printLine(line);
    }
    void debug(const std::string& text) const {
        if (debugResponse) debugResponse(text);
    }
};

}  // namespace orvo
