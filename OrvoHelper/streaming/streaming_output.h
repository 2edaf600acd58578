#pragma once
// What the recorder sees of a live streamer: it feeds samples, reads the status, stops it.
#include <chrono>
#include <cstdint>

#include "platform/sample_buffer.h"

namespace orvo {

// Streamers' threads (and the encoder threads they start) run this much nicer than the
// recording's, so on a machine short of CPU the recording keeps its frames and the live stream
// drops first.
inline constexpr int kStreamingThreadNice = 10;

class StreamingOutput {
public:
    virtual ~StreamingOutput() = default;

    // Whether the streamer counts as connected. Any thread; lock-free.
    virtual bool isConnected() const = 0;
    // Bytes delivered so far. Any thread; lock-free.
    virtual int64_t bytesStreamed() const = 0;
    // Begins streaming. Called once, on a command task; may block (a WebSocket waits up to 10 s
    // for its connection). Throws PlatformError when streaming cannot begin.
    virtual void start() = 0;
    // Ends streaming: no sample is taken after it, and what is still local is finished and handed
    // to the network (the last HLS segment). Never waits for a remote peer. Command task; never throws.
    virtual void stop() = 0;
    // After stop: waits until what was handed to the network has been delivered, for at most
    // `limit`; whatever is still in flight then is cancelled (its local file kept) and logged.
    // A remote peer can therefore never hold a stop longer than this. Command task; never throws.
    virtual void awaitDelivery(std::chrono::steady_clock::duration limit) = 0;
    // Makes a stop or a delivery that is still waiting give up now, so it ends promptly.
    // Any thread; never blocks.
    virtual void abandon() = 0;
    // One captured sample with its kind. Capture threads; never blocks, never waits for the
    // network or an encoder; keeps what it needs before returning.
    virtual void processSampleBuffer(const SampleBuffer& sample, SampleKind kind) = 0;
    // The `mode` a level report names when this streamer is the first: "websocket" or "hls".
    virtual const char* statusMode() const = 0;
};

}  // namespace orvo
