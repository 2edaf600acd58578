#pragma once
// What the X11 and Wayland capture streams share: their outputs, one start and one stop under a
// lock, the stop run as an executor task (it joins media threads, and the caller may be one of
// them), the reports to the delegate, and system audio from the sound server. A backend says only
// what it starts for the outputs added.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvo/thread_annotations.h"
#include "platform/capture_outputs.h"
#include "platform/capture_service.h"
#include "platform/executor.h"
#include "platform/linux/pulse_system_audio_stream.h"
#include "platform/stream_error_sink.h"

namespace orvo {

class DesktopCaptureStream : public CaptureStream, public std::enable_shared_from_this<DesktopCaptureStream> {
public:
    // Literals: the backend's name in the log and in its errors, and its tasks' thread names.
    struct Names {
        const char* backend;
        const char* reportTask;
        const char* stopTask;
    };

    // What one start set running; stopped and let go by the stop, under the lifecycle lock. It
    // holds nothing of the stream, so the stream's own end can stop it.
    class Running {
    public:
        virtual ~Running() = default;
        // Blocks until nothing runs; not on one of its own threads.
        virtual void stop() = 0;
    };

    DesktopCaptureStream(const ContentFilter& filter, const StreamConfiguration& config,
                         std::weak_ptr<CaptureStreamDelegate> delegate, Executor& executor, Names names);
    ~DesktopCaptureStream() override;

    void addStreamOutput(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind) final;
    void startCapture() final ORVO_EXCLUDES(lifecycle_);
    void stopCapture(std::function<void(std::optional<std::string>)> completion) final ORVO_EXCLUDES(lifecycle_);

protected:
    // Starts what this backend runs for the outputs added (outputs()); throws PlatformError with
    // nothing left running.
    virtual std::unique_ptr<Running> start(const std::shared_ptr<StreamErrorSink>& errors) = 0;

    // The sound server's system audio for the audio outputs, not started; `lost` hears of its
    // loss, the sink of its return.
    std::unique_ptr<pulse::SystemAudioStream> makeSystemAudio(const std::shared_ptr<StreamErrorSink>& errors,
                                                              std::function<void(const std::string&)> lost) const;

    const ContentFilter& filter() const { return filter_; }
    const StreamConfiguration& config() const { return config_; }
    const std::shared_ptr<CaptureOutputs>& outputs() const { return outputs_; }

private:
    void stopRunning() ORVO_REQUIRES(lifecycle_);

    const ContentFilter filter_;
    const StreamConfiguration config_;
    const std::weak_ptr<CaptureStreamDelegate> delegate_;
    Executor& executor_;
    const Names names_;
    const std::shared_ptr<CaptureOutputs> outputs_;
    Mutex lifecycle_;
    std::unique_ptr<Running> running_ ORVO_GUARDED_BY(lifecycle_);
};

}  // namespace orvo
