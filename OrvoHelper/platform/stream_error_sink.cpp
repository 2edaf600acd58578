#include "platform/stream_error_sink.h"

#include "platform/log.h"

namespace orvo {

StreamErrorSink::StreamErrorSink(Executor& executor, std::weak_ptr<CaptureStream> stream,
                                 std::weak_ptr<CaptureStreamDelegate> delegate, std::shared_ptr<CaptureOutputs> outputs,
                                 std::string backend, const char* taskName)
    : executor_(executor),
      stream_(std::move(stream)),
      delegate_(std::move(delegate)),
      outputs_(std::move(outputs)),
      backend_(std::move(backend)),
      taskName_(taskName) {}

void StreamErrorSink::report(const std::string& text) {
    if (reported_.exchange(true)) return;
    audioReported_.store(true);
    outputs_->close();
    recorderLog().error(backend_ + " capture stream stopped: " + text);
    tellDelegate(text, &CaptureStreamDelegate::streamDidStopWithError);
}

void StreamErrorSink::reportAudio(const std::string& text) {
    if (reported_.load() || audioReported_.exchange(true)) return;
    recorderLog().error(backend_ + " capture stream lost its audio: " + text);
    tellDelegate(text, &CaptureStreamDelegate::streamAudioDidStopWithError);
}

void StreamErrorSink::audioResumed(const std::string& source) {
    if (reported_.load() || !audioReported_.exchange(false)) return;
    tellDelegate(source, &CaptureStreamDelegate::streamAudioDidResume);
}

void StreamErrorSink::tellDelegate(const std::string& text, Report report) {
    // Dropped only once the executor shuts down, when nobody waits for a report.
    executor_.post(
        [self = shared_from_this(), text, report] {
            auto stream = self->stream_.lock();
            auto delegate = self->delegate_.lock();
            if (stream && delegate) ((*delegate).*report)(*stream, text);
        },
        taskName_);
}

}  // namespace orvo
