#pragma once
// System audio: a record stream on the default sink's monitor, cut into blocks of interleaved
// float32 and stamped on the host clock. Blocks are delivered on the stream's own mainloop
// thread ("orvo.sysaudio").
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_record_timeline.h"
#include "platform/sample_buffer.h"

namespace orvo::pulse {

class SystemAudioStream {
public:
    static constexpr uint32_t kBlockFrames = 1024;

    using Deliver = std::function<void(const SampleBuffer&)>;
    using Failed = std::function<void(const std::string&)>;

    // `failed` is called at most once, on the mainloop thread, when the stream dies on its own.
    SystemAudioStream(uint32_t sampleRate, uint32_t channels, Deliver deliver, Failed failed);
    ~SystemAudioStream();  // stops; not on the delivery thread

    // Blocks until the stream records; throws PlatformError.
    void start();
    // Blocks until no block is being or will be delivered. Not on the delivery thread.
    void stop();

    const std::string& sourceName() const { return sourceName_; }
    uint64_t droppedFrames() const { return dropped_.load(); }

private:
    static void onState(pa_stream* s, void* self);
    static void onRead(pa_stream* s, size_t nbytes, void* self);
    void consume(const float* data, size_t frames, int64_t firstNanos);
    void reportFailure(const std::string& text);

    uint32_t rate_;
    uint32_t channels_;
    Deliver deliver_;
    Failed failed_;
    AudioStreamDescription asbd_;
    AudioBlockPool pool_;
    RecordTimeline timeline_;
    std::unique_ptr<Mainloop> loop_;
    pa_stream* stream_ = nullptr;
    std::string sourceName_;
    bool stopping_ = false;
    bool running_ = false;
    std::atomic<bool> failureReported_{false};
    std::atomic<uint64_t> dropped_{0};

    AudioBlockRef block_;
    size_t filled_ = 0;
    int64_t blockStartNanos_ = 0;
};

}  // namespace orvo::pulse
