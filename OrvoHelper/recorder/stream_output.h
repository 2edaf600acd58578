#pragma once
// Receives one capture stream's samples for the recorder, which it holds only weakly, tagged with
// the session the stream belongs to: samples of a stream that outlived its session are dropped.
#include <memory>

#include "platform/capture_service.h"

namespace orvo {

class ScreenRecorder;
class Recording;

class StreamOutput : public StreamOutputReceiver {
public:
    StreamOutput(std::weak_ptr<ScreenRecorder> recorder, const Recording& session)
        : recorder_(std::move(recorder)), session_(session) {}
    // Capture threads.
    void didOutputSampleBuffer(const SampleBuffer& sample, SampleKind kind) override;

private:
    std::weak_ptr<ScreenRecorder> recorder_;
    const Recording& session_;  // compared, never used: the recorder holds the session
};

}  // namespace orvo
