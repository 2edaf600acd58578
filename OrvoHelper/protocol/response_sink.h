#pragma once
// Where every layer hands what the parent should see. control/ implements it on standard output;
// tests collect into memory. Nothing handed over may wait on the parent.
#include <string_view>

#include "platform/log.h"
#include "protocol/response.h"

namespace orvo {

class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // Any thread, the sample path included; never blocks. Responses leave in the order handed
    // over. The sink may drop a "level" report when the parent has stopped reading; it keeps
    // every other response.
    virtual void send(const Response& response) = 0;
    // A plain-text line for humans among the responses; it goes out just before the next
    // response. Any thread; never blocks.
    virtual void printLine(std::string_view line) = 0;
    // A log line written later, off the caller's thread, for callers that must not wait on
    // standard error (the sample path). Any thread; never blocks.
    virtual void logLater(const Logger& log, LogLevel level, std::string_view text) = 0;
};

}  // namespace orvo
