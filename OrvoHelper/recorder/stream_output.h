#pragma once
// Receives one capture stream's samples and hands them straight to the session the stream
// belongs to, which it holds only weakly: samples of a stream that outlived its session are
// dropped.
#include <memory>

#include "platform/capture_service.h"

namespace orvo {

class Recording;

class StreamOutput : public StreamOutputReceiver {
public:
    explicit StreamOutput(std::weak_ptr<Recording> session) : session_(std::move(session)) {}
    // Capture threads; never blocks.
    void didOutputSampleBuffer(const SampleBuffer& sample, SampleKind kind) override;

private:
    const std::weak_ptr<Recording> session_;
};

}  // namespace orvo
