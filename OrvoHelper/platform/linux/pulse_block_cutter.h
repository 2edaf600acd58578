#pragma once
// Cuts the fragments a record stream hands over (interleaved float, any length) into blocks of a
// fixed frame count. Each block is stamped with the host time of its first frame, counted from
// the fragment that holds it; a hole the server reports becomes silence. The owner supplies the
// memory of each block and may refuse it (every block still held downstream): the rest of that
// fragment is then dropped, never waited for, and the next block starts with the next fragment.
// Used on one thread only (the stream's mainloop thread, lock held).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvo::pulse {

class BlockCutter {
public:
    BlockCutter(uint32_t sampleRate, uint32_t channels, uint32_t blockFrames)
        : rate_(sampleRate), channels_(channels), blockFrames_(std::max<uint32_t>(blockFrames, 1)) {}

    uint32_t blockFrames() const { return blockFrames_; }
    // Both drop a partial block; the owner's memory for it is not touched again.
    void setBlockFrames(uint32_t frames) {
        blockFrames_ = std::max<uint32_t>(frames, 1);
        reset();
    }
    void reset() {
        block_ = nullptr;
        filled_ = 0;
    }

    // begin() returns memory for blockFrames() interleaved frames, or null to refuse;
    // filled(firstFrameNanos) is called when that block is full. Returns the frames dropped
    // because a block was refused. `data` null: `frames` frames of silence.
    template <class Begin, class Filled>
    size_t cut(const float* data, size_t frames, int64_t firstNanos, Begin&& begin, Filled&& filled) {
        size_t done = 0;
        while (done < frames) {
            if (!block_) {
                blockStartNanos_ = firstNanos + int64_t(done) * 1'000'000'000 / rate_;
                filled_ = 0;
                block_ = begin();
                if (!block_) return frames - done;
            }
            const size_t n = std::min(frames - done, size_t(blockFrames_) - filled_);
            float* dst = block_ + filled_ * channels_;
            if (data)
                std::memcpy(dst, data + done * channels_, n * channels_ * sizeof(float));
            else
                std::memset(dst, 0, n * channels_ * sizeof(float));
            filled_ += n;
            done += n;
            if (filled_ == blockFrames_) {
                reset();
                filled(blockStartNanos_);
            }
        }
        return 0;
    }

private:
    uint32_t rate_;
    uint32_t channels_;
    uint32_t blockFrames_;
    float* block_ = nullptr;
    size_t filled_ = 0;
    int64_t blockStartNanos_ = 0;
};

}  // namespace orvo::pulse
