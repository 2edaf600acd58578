/*
 * Builds each logger on first use as a function-local static, so all callers share one instance.
 */
#pragma once
// The streamers' log categories.
#include "platform/log.h"

namespace orvo {

inline const Logger& hlsLog() {
    static const Logger log(kLogSubsystem, "HLSSegmentManager");
    return log;
}

inline const Logger& webSocketLog() {
    static const Logger log(kLogSubsystem, "WebSocketStreamer");
    return log;
}

}  // namespace orvo
