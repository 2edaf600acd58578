#pragma once
// System audio: a record stream on the default sink's monitor, cut into blocks of interleaved
// float32 and stamped on the host clock. Blocks are delivered on the stream's own mainloop
// thread ("orvo.sysaudio").
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_record_stream.h"
#include "platform/sample_buffer.h"

namespace orvo::pulse {

class SystemAudioStream : private RecordStream::Client {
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

private:
    float* beginRecordBlock() override;
    void recordBlockFilled(int64_t firstFrameNanos) override;
    void recordStreamEnded() override;

    uint32_t rate_;
    uint32_t channels_;
    Deliver deliver_;
    Failed failed_;
    AudioStreamDescription asbd_;
    AudioBlockPool pool_;
    std::unique_ptr<Mainloop> loop_;
    std::unique_ptr<RecordStream> stream_;  // destroyed before loop_
    std::string sourceName_;
    std::atomic<bool> failureReported_{false};
    AudioBlockRef block_;  // the block being filled; mainloop thread
};

}  // namespace orvo::pulse
