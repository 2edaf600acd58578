/*
 * Relays captured samples into their recording's intake.
 */
#include "recorder/stream_output.h"

#include "recorder/recording.h"

namespace orvo {

void StreamOutput::didOutputSampleBuffer(const SampleBuffer& sample, SampleKind kind) {
    // The locked pointer keeps the session alive until takeSample returns.
    if (std::shared_ptr<Recording> session = session_.lock()) session->takeSample(sample, kind);
}

}  // namespace orvo
