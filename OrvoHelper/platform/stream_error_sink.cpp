#include "platform/stream_error_sink.h"

#include <pthread.h>

#include <thread>

#include "platform/log.h"
#include "platform/thread_reaper.h"

namespace orvo {

StreamErrorSink::StreamErrorSink(std::weak_ptr<CaptureStream> stream, std::weak_ptr<CaptureStreamDelegate> delegate,
                                 std::shared_ptr<CaptureOutputs> outputs, std::string backend, std::string threadName)
    : stream_(std::move(stream)),
      delegate_(std::move(delegate)),
      outputs_(std::move(outputs)),
      backend_(std::move(backend)),
      threadName_(std::move(threadName)) {}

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
    joinLater(std::thread([self = shared_from_this(), text, report] {
        pthread_setname_np(pthread_self(), self->threadName_.c_str());
        auto stream = self->stream_.lock();
        auto delegate = self->delegate_.lock();
        if (stream && delegate) ((*delegate).*report)(*stream, text);
    }));
}

}  // namespace orvo
