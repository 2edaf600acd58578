#pragma once
// A capture stream's reports to its delegate, shared by the X11 and Wayland streams.

#include <atomic>
#include <memory>
#include <string>

#include "platform/capture_outputs.h"
#include "platform/capture_service.h"
#include "platform/executor.h"

namespace orvo {

// Reports a stream's own death once, and the loss and return of its audio, to the delegate. The
// delegate runs as an executor task, so whatever it releases (the stream included) is never torn
// down under the loop that noticed the failure, and a delegate that blocks holds no capture loop.
class StreamErrorSink : public std::enable_shared_from_this<StreamErrorSink> {
public:
    // `backend` names the stream in the log ("X11", "Wayland"); `taskName` (a literal) names the
    // reporting task's thread.
    StreamErrorSink(Executor& executor, std::weak_ptr<CaptureStream> stream,
                    std::weak_ptr<CaptureStreamDelegate> delegate, std::shared_ptr<CaptureOutputs> outputs,
                    std::string backend, const char* taskName);

    // The whole stream died: its outputs close and nothing else is reported after it.
    void report(const std::string& text);
    // The audio half died (the sound server went away); the pictures go on. Once per loss, and
    // not after the whole stream was reported.
    void reportAudio(const std::string& text);
    // The audio came back after reportAudio(); a later loss is reported again.
    void audioResumed(const std::string& source);

private:
    using Report = void (CaptureStreamDelegate::*)(CaptureStream&, const std::string&);
    void tellDelegate(const std::string& text, Report report);

    Executor& executor_;
    std::weak_ptr<CaptureStream> stream_;
    std::weak_ptr<CaptureStreamDelegate> delegate_;
    std::shared_ptr<CaptureOutputs> outputs_;
    const std::string backend_;
    const char* const taskName_;
    std::atomic<bool> reported_{false};
    std::atomic<bool> audioReported_{false};
};

}  // namespace orvo
