#pragma once
// One captured unit: a screen frame with its image, or a block of 32-bit float audio with its
// stream description. Copies share the image or audio data; only the timing is per copy.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"

namespace orvo {

enum class SampleKind : int { screen = 0, audio = 1, microphone = 2 };

// Frame status attachment of a screen frame.
enum class FrameStatus : int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct SampleTiming {
    CMTime duration = CMTime::invalid();
    CMTime presentationTime = CMTime::invalid();
    CMTime decodeTime = CMTime::invalid();
};

// Linear PCM description, as the capture service reports it.
struct AudioStreamDescription {
    static constexpr uint32_t kFlagIsFloat = 0x1;
    static constexpr uint32_t kFlagIsPacked = 0x8;
    static constexpr uint32_t kFlagIsNonInterleaved = 0x20;

    double sampleRate = 48000.0;
    uint32_t formatFlags = kFlagIsFloat | kFlagIsPacked;
    uint32_t bytesPerFrame = 8;
    uint32_t channelsPerFrame = 2;
    uint32_t bitsPerChannel = 32;

    bool isNonInterleaved() const { return (formatFlags & kFlagIsNonInterleaved) != 0; }
    static AudioStreamDescription float32(double rate, uint32_t channels, bool interleaved);
};

// Float samples: interleaved (frame-major) or planar (channel c at c * frames), as described.
class AudioBlock {
public:
    AudioBlock(size_t capacityFrames, uint32_t channels);
    AudioBlock(const AudioBlock&) = delete;
    AudioBlock& operator=(const AudioBlock&) = delete;

    float* data() { return samples_.data(); }
    const float* data() const { return samples_.data(); }
    size_t frames() const { return frames_; }
    uint32_t channels() const { return channels_; }
    size_t capacityFrames() const { return samples_.size() / (channels_ ? channels_ : 1); }
    // Within capacity; never reallocates.
    void setFrames(size_t frames) { frames_ = frames <= capacityFrames() ? frames : capacityFrames(); }
    size_t byteLength() const { return frames_ * channels_ * sizeof(float); }

private:
    std::vector<float> samples_;
    size_t frames_ = 0;
    uint32_t channels_;
};

using AudioBlockRef = std::shared_ptr<AudioBlock>;

// Recycles audio blocks of one shape, like PixelBufferPool.
class AudioBlockPool {
public:
    AudioBlockPool(size_t capacityFrames, uint32_t channels, size_t maxBlocks = 16);
    ~AudioBlockPool();  // out of line: the lock type is complete only in the .cpp
    AudioBlockRef acquire();  // null when every block is in use

private:
    size_t capacityFrames_;
    uint32_t channels_;
    size_t maxBlocks_;
    std::vector<AudioBlockRef> blocks_;
    std::unique_ptr<struct AudioBlockPoolLock> lock_;
};

class SampleBuffer {
public:
    static constexpr size_t kMaxTimingEntries = 4;

    SampleBuffer() = default;
    static SampleBuffer screenFrame(PixelBufferRef image, CMTime pts, CMTime duration,
                                    std::optional<FrameStatus> status);
    static SampleBuffer audio(AudioBlockRef block, const AudioStreamDescription& asbd, CMTime pts);

    SampleKind kind() const { return kind_; }
    CMTime presentationTime() const { return timingCount_ ? timing_[0].presentationTime : CMTime::invalid(); }
    CMTime decodeTime() const { return timingCount_ ? timing_[0].decodeTime : CMTime::invalid(); }
    CMTime duration() const { return timingCount_ ? timing_[0].duration : CMTime::invalid(); }

    // Timing entries; a buffer made without timing has none.
    size_t timingEntryCount() const { return timingCount_; }
    const SampleTiming& timingEntry(size_t i) const { return timing_[i]; }

    // Attachments: the frame status of a screen frame, absent when the frame carries none.
    std::optional<FrameStatus> frameStatus() const { return status_; }

    const PixelBufferRef& imageBuffer() const { return image_; }
    const AudioBlockRef& audioBlock() const { return audio_; }
    const std::optional<AudioStreamDescription>& audioDescription() const { return asbd_; }
    size_t numSamples() const { return audio_ ? audio_->frames() : (image_ ? 1 : 0); }

    // A copy sharing the data, with new timing entries; none when count exceeds the inline room.
    std::optional<SampleBuffer> copyWithNewTiming(const SampleTiming* entries, size_t count) const;
    // A copy with the same timing and description over another block of audio.
    SampleBuffer copyWithAudioBlock(AudioBlockRef block) const {
        SampleBuffer copy = *this;
        copy.audio_ = std::move(block);
        return copy;
    }
    void setKind(SampleKind k) { kind_ = k; }
    void setFrameStatus(std::optional<FrameStatus> s) { status_ = s; }

private:
    SampleKind kind_ = SampleKind::screen;
    std::array<SampleTiming, kMaxTimingEntries> timing_{};
    size_t timingCount_ = 0;
    std::optional<FrameStatus> status_;
    PixelBufferRef image_;
    AudioBlockRef audio_;
    std::optional<AudioStreamDescription> asbd_;
};

}  // namespace orvo
