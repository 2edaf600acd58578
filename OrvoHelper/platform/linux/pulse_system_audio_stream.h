#pragma once
// System audio: a record stream on the default sink's monitor, cut into blocks of interleaved
// float32 and stamped on the host clock. Blocks are delivered on the stream's own mainloop
// thread ("orvo.sysaudio").
#include <atomic>
#include <chrono>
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
    // An idle sink renders (and so hands its monitor) sound in chunks of up to two seconds, and
    // follows a new, shorter request only after the chunk under way: until then no sound reaches
    // the helper, and a recording stopped sooner would have none. start() waits this long at
    // most for the first sound; from then on it flows block by block.
    static constexpr std::chrono::milliseconds kFirstSoundWait{3000};

    using Deliver = std::function<void(const SampleBuffer&)>;
    using Failed = std::function<void(const std::string&)>;

    // `failed` is called at most once, on the mainloop thread, when the stream dies on its own.
    SystemAudioStream(uint32_t sampleRate, uint32_t channels, Deliver deliver, Failed failed);
    ~SystemAudioStream();  // stops; not on the delivery thread

    // Blocks until the stream records and its first sound has come (or kFirstSoundWait has
    // passed); throws PlatformError.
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
    std::atomic<bool> soundArrived_{false};
    AudioBlockRef block_;  // the block being filled; mainloop thread
};

}  // namespace orvo::pulse
