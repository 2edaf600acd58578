#pragma once
// Standard output: responses and plain-text lines, each written whole under one lock.
#include <string>

#include "control/response.h"

namespace orvo {

class OutputChannel {
public:
    // Encodes and writes one response line, then flushes; a response that cannot be encoded
    // is dropped without a trace. Callable from any thread.
    static void send(const Response& response);
    // A plain diagnostic line; buffered until the next response flushes it.
    static void printLine(const std::string& line);
};

}  // namespace orvo
