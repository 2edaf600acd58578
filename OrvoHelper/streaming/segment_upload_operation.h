#pragma once
// The upload of one finished segment: a PUT of its file under the stream's base URL. After a
// 2xx answer the size is counted (through the completion) and the local file removed. A transport
// error, and an HTTP status outside 2xx, leave the file where it is and count nothing.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "streaming/hls_playlist.h"

namespace orvo {

class SegmentUploadOperation {
public:
    SegmentUploadOperation(HLSSegment segment, std::string uploadURL, std::function<void(int64_t)> completion,
                           double stallSeconds = 60);

    // The body: blocks its worker thread until the transfer has ended. Called once, by the queue.
    void main();
    // Makes a waiting or running operation end soon; the transfer, if any, is abandoned. Any thread.
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

    const HLSSegment& segment() const { return segment_; }

private:
    const HLSSegment segment_;
    const std::string uploadURL_;
    const std::function<void(int64_t)> completion_;
    const double stallSeconds_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace orvo
