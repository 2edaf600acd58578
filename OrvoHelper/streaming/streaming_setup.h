#pragma once
// Which streamers a recording gets for its stream mode, how they are started, and the stream
// status a level report carries.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/executor.h"
#include "streaming/streaming_diagnostics.h"
#include "streaming/streaming_output.h"

namespace orvo {

// An unknown stream mode (the modes are compared exactly: "HLS" is not "hls").
class InvalidStreamMode : public std::runtime_error {
public:
    InvalidStreamMode() : std::runtime_error("Invalid stream mode") {}
};

// Segment length in seconds when the start command names none.
inline constexpr double kDefaultSegmentDuration = 5;

// Creates and starts the streamers of `mode` and appends each to `streamers` once it started:
// "websocket" a WebSocketStreamer on `url`; "hls" an HLSSegmentManager uploading under `url`;
// "both" the WebSocket streamer on `url`, then the HLS manager on `url` with "ws://" made
// "http://" and "wss://" made "https://". Throws InvalidStreamMode for any other mode, or what a
// streamer's start throws (a WebSocket's "bad URL" or "timed out"); streamers started before the
// failure stay in the list. Mode "hls" sends its "debug" responses through `diagnostics`.
// Uploads run on `executor`. Command task; blocks while a WebSocket connects (at most about 10 s).
void setupStreaming(Executor& executor, const std::string& url, const std::string& mode,
                    std::optional<int64_t> segmentDuration, const StreamingDiagnostics& diagnostics,
                    std::vector<std::shared_ptr<StreamingOutput>>& streamers);

// The HLS upload base for mode "both".
std::string hlsURLForBothMode(std::string url);

struct StreamStatusValues {
    std::string mode;  // "websocket" or "hls"
    bool connected = false;
    int64_t bytesStreamed = 0;
};

// The status of the first streamer; none without streamers. Any thread; lock-free reads.
std::optional<StreamStatusValues> streamStatus(const std::vector<std::shared_ptr<StreamingOutput>>& streamers);

}  // namespace orvo
