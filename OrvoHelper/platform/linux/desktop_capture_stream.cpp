#include "platform/linux/desktop_capture_stream.h"

#include "platform/platform_error.h"

namespace orvo {

DesktopCaptureStream::DesktopCaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                                           std::weak_ptr<CaptureStreamDelegate> delegate, Executor& executor,
                                           Names names)
    : filter_(filter),
      config_(config),
      delegate_(std::move(delegate)),
      executor_(executor),
      names_(names),
      outputs_(std::make_shared<CaptureOutputs>()) {}

DesktopCaptureStream::~DesktopCaptureStream() {
    MutexLock lock(lifecycle_);
    stopRunning();
}

void DesktopCaptureStream::addStreamOutput(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind) {
    if (!output) throw PlatformError("A stream output is required", names_.backend, 10);
    if (kind != SampleKind::screen && kind != SampleKind::audio)
        throw PlatformError("This capture stream delivers screen and audio samples only", names_.backend, 11);
    if (!outputs_->add(output, kind))
        throw PlatformError("Too many outputs for one kind of sample", names_.backend, 13);
}

void DesktopCaptureStream::startCapture() {
    MutexLock lock(lifecycle_);
    if (running_) throw PlatformError("The stream is already capturing", names_.backend, 12);
    outputs_->reopen();
    running_ = start(std::make_shared<StreamErrorSink>(executor_, weak_from_this(), delegate_, outputs_,
                                                       names_.backend, names_.reportTask));
}

void DesktopCaptureStream::stopCapture(std::function<void(std::optional<std::string>)> completion) {
    // Off the caller's stack: the stop joins the stream's media threads, and the caller may be one.
    executor_.post(
        [self = shared_from_this(), completion = std::move(completion)] {
            bool wasRunning;
            {
                MutexLock lock(self->lifecycle_);
                wasRunning = self->running_ != nullptr;
                self->stopRunning();
            }
            if (completion)
                completion(wasRunning ? std::nullopt : std::optional<std::string>("The stream is not capturing"));
        },
        names_.stopTask);
}

std::unique_ptr<pulse::SystemAudioStream> DesktopCaptureStream::makeSystemAudio(
    const std::shared_ptr<StreamErrorSink>& errors, std::function<void(const std::string&)> lost) const {
    return std::make_unique<pulse::SystemAudioStream>(
        uint32_t(config_.sampleRate > 0 ? config_.sampleRate : 48000),
        uint32_t(config_.channelCount > 0 ? config_.channelCount : 2),
        [outputs = outputs_](const SampleBuffer& s) { outputs->deliver(s, SampleKind::audio); }, std::move(lost),
        [errors](const std::string& source) { errors->audioResumed(source); });
}

void DesktopCaptureStream::stopRunning() {
    if (running_) running_->stop();
    running_.reset();
}

}  // namespace orvo
