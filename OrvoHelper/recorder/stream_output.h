#pragma once
// Receives capture samples for the recorder, which it holds only weakly.
#include <memory>

#include "platform/capture_service.h"

namespace orvo {

class ScreenRecorder;

class StreamOutput : public StreamOutputReceiver {
public:
    explicit StreamOutput(std::weak_ptr<ScreenRecorder> recorder) : recorder_(std::move(recorder)) {}
    void didOutputSampleBuffer(const SampleBuffer& sample, SampleKind kind) override;

private:
    std::weak_ptr<ScreenRecorder> recorder_;
};

}  // namespace orvo
