#include "platform/sample_buffer.h"

#include <atomic>
#include "orvo/thread_annotations.h"

namespace orvo {

struct AudioBlockPoolLock { Mutex mutex; };

AudioStreamDescription AudioStreamDescription::float32(double rate, uint32_t channels, bool interleaved) {
    AudioStreamDescription d;
    d.sampleRate = rate;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = 32;
    d.formatFlags = kFlagIsFloat | kFlagIsPacked | (interleaved ? 0u : kFlagIsNonInterleaved);
    d.bytesPerFrame = interleaved ? 4 * channels : 4;
    return d;
}

AudioBlock::AudioBlock(size_t capacityFrames, uint32_t channels)
    : samples_(capacityFrames * channels, 0.0f), channels_(channels) {}

AudioBlockPool::AudioBlockPool(size_t capacityFrames, uint32_t channels, size_t maxBlocks)
    : capacityFrames_(capacityFrames), channels_(channels), maxBlocks_(maxBlocks),
      lock_(std::make_unique<AudioBlockPoolLock>()) {
    blocks_.reserve(maxBlocks);
}

AudioBlockPool::~AudioBlockPool() = default;

AudioBlockRef AudioBlockPool::acquire() {
    MutexLock lock(lock_->mutex);
    for (auto& b : blocks_)
        if (b.use_count() == 1) {
            // The last user's release of its reference happens-before our reuse of the memory.
            std::atomic_thread_fence(std::memory_order_acquire);
            return b;
        }
    if (blocks_.size() >= maxBlocks_) return nullptr;
    blocks_.push_back(std::make_shared<AudioBlock>(capacityFrames_, channels_));
    return blocks_.back();
}

SampleBuffer SampleBuffer::screenFrame(PixelBufferRef image, CMTime pts, CMTime duration,
                                       std::optional<FrameStatus> status) {
    SampleBuffer s;
    s.kind_ = SampleKind::screen;
    s.timing_[0] = SampleTiming{duration, pts, CMTime::invalid()};
    s.timingCount_ = 1;
    s.status_ = status;
    s.image_ = std::move(image);
    return s;
}

SampleBuffer SampleBuffer::audio(AudioBlockRef block, const AudioStreamDescription& asbd, CMTime pts) {
    SampleBuffer s;
    s.kind_ = SampleKind::audio;
    CMTime dur = CMTime::make(int64_t(block ? block->frames() : 0), int32_t(asbd.sampleRate));
    s.timing_[0] = SampleTiming{dur, pts, CMTime::invalid()};
    s.timingCount_ = 1;
    s.audio_ = std::move(block);
    s.asbd_ = asbd;
    return s;
}

std::optional<SampleBuffer> SampleBuffer::copyWithNewTiming(const SampleTiming* entries, size_t count) const {
    if (count > kMaxTimingEntries) return std::nullopt;
    SampleBuffer copy = *this;
    for (size_t i = 0; i < count; ++i) copy.timing_[i] = entries[i];
    copy.timingCount_ = count;
    return copy;
}

}  // namespace orvo
