#pragma once
// System audio: a record stream on the default sink's monitor, cut into blocks of interleaved
// float32 and stamped on the host clock. Blocks are delivered on the stream's own mainloop
// thread ("orvo.sysaudio").
//
// When the stream dies with the sound server (a restart, a crash), a thread of the stream's own
// ("orvo.sysaudioretry") connects again, twice a second, until the server answers or the stream
// is stopped; blocks then come again stamped at their own times, so the gap stays a gap.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "orvo/thread_annotations.h"
#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_record_stream.h"
#include "platform/sample_buffer.h"

namespace orvo::pulse {

class SystemAudioStream final : private RecordStream::Client {
public:
    static constexpr uint32_t kBlockFrames = 1024;
    // An idle sink renders (and so hands its monitor) sound only every so often, up to two seconds
    // apart, and follows a new, shorter request only after the wait under way: until then no sound
    // reaches the helper, and a recording stopped sooner would have none. start() waits this long
    // at most for the first sound; from then on it flows block by block.
    static constexpr std::chrono::milliseconds kFirstSoundWait{3000};

    using Deliver = std::function<void(const SampleBuffer&)>;
    using Failed = std::function<void(const std::string&)>;
    using Resumed = std::function<void(const std::string& source)>;

    // `failed` is called on the mainloop thread each time the stream dies on its own; `resumed`
    // on the retry thread when it records again after that. Without `resumed` a dead stream
    // stays dead.
    SystemAudioStream(uint32_t sampleRate, uint32_t channels, Deliver deliver, Failed failed, Resumed resumed = {});
    ~SystemAudioStream();  // stops; not on the delivery thread

    // Blocks until the stream records and its first sound has come (or kFirstSoundWait has
    // passed); throws PlatformError.
    void start();
    // Blocks until no block is being or will be delivered. Not on the delivery thread.
    void stop();

    // The source recorded from; set by start(), then read on the retry thread only.
    const std::string& sourceName() const { return sourceName_; }

private:
    float* beginRecordBlock() override;
    void recordBlockFilled(int64_t firstFrameNanos) override;
    void recordStreamEnded() override;

    // With the mainloop lock held: the default sink's monitor, recording. Throws PlatformError.
    void connectStream();
    void retryLoop();

    uint32_t rate_;
    uint32_t channels_;
    Deliver deliver_;
    Failed failed_;
    Resumed resumed_;
    AudioStreamDescription asbd_;
    AudioBlockPool pool_;
    // Built by start(); from then on replaced only by the retry thread, which stop() joins first.
    std::unique_ptr<Mainloop> loop_;
    std::unique_ptr<RecordStream> stream_;  // destroyed before loop_; under the mainloop lock
    std::string sourceName_;
    std::atomic<bool> soundArrived_{false};  // a block has come since start()
    AudioBlockRef block_;  // the block being filled; mainloop thread

    Mutex retryLock_;  // never held while taking the mainloop lock
    std::condition_variable_any retryCv_;
    bool lost_ ORVO_GUARDED_BY(retryLock_) = false;
    bool stopping_ ORVO_GUARDED_BY(retryLock_) = false;
    std::thread retry_;
};

}  // namespace orvo::pulse
