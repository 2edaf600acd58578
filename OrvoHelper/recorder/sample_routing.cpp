// Every captured sample of a session enters here from its stream output: the session's gate and
// pause, the first-sample session start, retiming, mixing or muting, writing, and the hand-off to
// the live streamers.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include <cstdio>
#include <cstring>

#include "audio/microphone_capture.h"
#include "audio/sample_buffer_audio.h"
#include "orvo/realtime_audio_mixer.h"
#include "platform/log.h"
#include "recorder/recording.h"
#include "streaming/streaming_output.h"

namespace orvo {
namespace {

const CMTime kAudioSyncOffset = CMTime::make(4, 30);
// Scratch blocks for mixing: enough for the blocks still held downstream at once; a block
// larger than every one before grows them (the only allocation once warm).
constexpr size_t kScratchBlocks = 4;
constexpr size_t kScratchMinFrames = 4800;

std::string secondsText(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

// Zero before the first pause, exactly as the sample times are: no common timescale to find.
CMTime pauseTicks(int64_t ticks) { return ticks == 0 ? CMTime::zero() : CMTime::make(ticks, 600); }

}  // namespace

void Recording::open() {
    {
        MutexLock lock(streamersLock_);
        streamersFrozen_ = true;
    }
    accepting_.store(true, std::memory_order_release);
}

void Recording::resume(CMTime totalPaused) {
    int64_t ticks = totalPaused.timescale == 600 ? totalPaused.value : CMTime::fromSeconds(totalPaused.seconds(), 600).value;
    pausedTotalTicks_.store(ticks, std::memory_order_relaxed);
    paused_.store(false, std::memory_order_release);
}

void Recording::takeSample(const SampleBuffer& sample, SampleKind kind) {
    if (!accepting_.load(std::memory_order_acquire)) return;
    if (paused_.load(std::memory_order_acquire)) {
        // Nothing is written or streamed while paused; only the system level keeps moving.
        if (kind == SampleKind::audio) analyzeSampleBuffer(services_.systemLevels, sample);
        return;
    }
    const CMTime totalPaused = pauseTicks(pausedTotalTicks_.load(std::memory_order_relaxed));
    if (!startSessionIfFirst(sample, kind, totalPaused)) return;
    switch (kind) {
        case SampleKind::audio: routeAudio(sample, totalPaused); break;
        case SampleKind::screen: routeScreenFrame(sample, totalPaused); break;
        default: feedStreamers(sample, kind); break;
    }
}

std::optional<SampleBuffer> Recording::offsetAudioTimestamp(const SampleBuffer& sample, CMTime offset) {
    size_t count = sample.timingEntryCount();
    if (count == 0 || count > SampleBuffer::kMaxTimingEntries) return std::nullopt;
    SampleTiming entries[SampleBuffer::kMaxTimingEntries];
    for (size_t i = 0; i < count; ++i) {
        entries[i] = sample.timingEntry(i);
        entries[i].presentationTime = entries[i].presentationTime + offset;
        if (entries[i].decodeTime.isValid()) entries[i].decodeTime = entries[i].decodeTime + offset;
    }
    return sample.copyWithNewTiming(entries, count);
}

// False when the sample comes before the session has started and does not start it: audio
// before the first frame of a video recording, frames before the first audio of an audio-only
// one.
bool Recording::startSessionIfFirst(const SampleBuffer& sample, SampleKind kind, CMTime totalPaused) {
    if (sessionStarted_.load(std::memory_order_acquire)) return true;
    SampleKind starter = audioOnly_ ? SampleKind::audio : SampleKind::screen;
    if (kind != starter) return false;
    MutexLock lock(sessionStartLock_);
    if (startTime_) return true;
    std::string text;
    if (!audioOnly_) {
        startTime_ = sample.presentationTime();
        text = "Asset writer session started at " + secondsText(startTime_->seconds());
    } else {
        startTime_ = sample.presentationTime() + (kAudioSyncOffset - totalPaused);
        text = "Asset writer session started at " + secondsText(startTime_->seconds()) + " (audio-only)";
    }
    if (assetWriter_) assetWriter_->startSession(*startTime_);
    // Queued before the other lane can pass, so it precedes every response of the samples after.
    services_.sink.send(Response::debug(text));
    // Appends on either lane happen after the writer's session has started.
    sessionStarted_.store(true, std::memory_order_release);
    return true;
}

void Recording::routeScreenFrame(const SampleBuffer& sample, CMTime totalPaused) {
    if (auto status = sample.frameStatus(); status && *status != FrameStatus::complete) return;
    // One snapshot per frame: overlay, flags, corner and size all of one change.
    const std::shared_ptr<const CameraBubbleState> camera = camera_.snapshot();
    const char* logLine = nullptr;
    {
        MutexLock lane(videoLane_);
        if (videoClosed_) return;
        if (videoInput_) {
            if (!videoInput_->isReadyForMoreMediaData()) return;
            const CMTime adjustment = -totalPaused;
            PixelBufferRef composite;
            if (camera->composites() && pixelBufferAdaptor_ && sample.imageBuffer())
                composite = compositor_.compositeFrames(sample.imageBuffer(), camera->overlay.get(), camera->size,
                                                        camera->position);
            if (composite) {
                // The composite (or the screen frame itself while the camera has no frame).
                if (!pixelBufferAdaptor_->input().isReadyForMoreMediaData()) return;
                pixelBufferAdaptor_->append(composite, sample.presentationTime() + adjustment);
                if (frameCount_ % 60 == 0) logLine = "Writing frame WITH camera (includeCamera=1, isCameraEnabled=1)";
            } else {
                if (totalPaused != CMTime::zero()) {
                    if (auto shifted = offsetAudioTimestamp(sample, adjustment)) videoInput_->append(*shifted);
                } else {
                    videoInput_->append(sample);
                }
                if (frameCount_ % 60 == 0 && camera->includeCamera)
                    logLine = camera->isCameraEnabled ? "Writing frame WITHOUT camera (includeCamera=1, isCameraEnabled=1)"
                                                      : "Writing frame WITHOUT camera (includeCamera=1, isCameraEnabled=0)";
            }
            ++frameCount_;
        }
    }
    if (logLine) services_.sink.logLater(recorderLog(), LogLevel::info, logLine);
    feedStreamers(sample, SampleKind::screen);
}

AudioBlockRef Recording::scratchCopy(const AudioBlock& source) {
    size_t frames = source.frames();
    uint32_t channels = source.channels();
    if (!scratch_ || frames > scratchFrames_ || channels != scratchChannels_) {
        scratchFrames_ = std::max({frames, scratchFrames_, kScratchMinFrames});
        scratchChannels_ = channels;
        scratch_ = std::make_unique<AudioBlockPool>(scratchFrames_, channels, kScratchBlocks);
    }
    AudioBlockRef block = scratch_->acquire();
    // Every scratch block still held downstream (a streamer keeping samples): one more, once.
    if (!block) block = std::make_shared<AudioBlock>(scratchFrames_, channels);
    block->setFrames(frames);
    std::memcpy(block->data(), source.data(), frames * channels * sizeof(float));
    return block;
}

void Recording::routeAudio(const SampleBuffer& sample, CMTime totalPaused) {
    std::optional<SampleBuffer> mixed;
    {
        MutexLock lane(audioLane_);
        if (audioClosed_) return;
        // Levels are measured before the microphone is added or the signal muted.
        analyzeSampleBuffer(services_.systemLevels, sample);
        const auto& asbd = sample.audioDescription();
        if (audioCallbackCount_ == 0 && asbd) {
            char text[160];
            std::snprintf(text, sizeof text, "Sys audio: rate=%.1f ch=%u bits=%u flags=%u nonInterleaved=%s",
                          asbd->sampleRate, asbd->channelsPerFrame, asbd->bitsPerChannel, asbd->formatFlags,
                          asbd->isNonInterleaved() ? "true" : "false");
            services_.sink.send(Response::debug(text));
        }
        // The capture's block is shared with whoever else holds the sample: the microphone is
        // mixed (or silence written) into a copy the session owns.
        bool systemOn = services_.systemAudioEnabled.load(std::memory_order_relaxed);
        std::shared_ptr<RealtimeAudioMixer> mixer = services_.microphone.mixer();
        const AudioBlockRef& block = sample.audioBlock();
        if (mixer && block && asbd && block->frames() > 0) {
            AudioBlockRef copy = scratchCopy(*block);
            mixIntoSystemAudio(*mixer, *copy, *asbd, sample.presentationTime(), !systemOn);
            mixed = sample.copyWithAudioBlock(std::move(copy));
        } else if (!mixer && !systemOn && block && block->frames() > 0) {
            AudioBlockRef copy = scratchCopy(*block);
            std::fill_n(copy->data(), copy->frames() * copy->channels(), 0.0f);
            mixed = sample.copyWithAudioBlock(std::move(copy));
        }
        const SampleBuffer& out = mixed ? *mixed : sample;
        auto timed = offsetAudioTimestamp(out, kAudioSyncOffset - totalPaused);
        if (audioInput_ && audioInput_->isReadyForMoreMediaData()) audioInput_->append(timed ? *timed : out);
        ++audioCallbackCount_;
    }
    feedStreamers(mixed ? *mixed : sample, SampleKind::audio);
}

void Recording::feedStreamers(const SampleBuffer& sample, SampleKind kind) {
    // In list order, with capture timestamps (and, for audio, the data as mixed or muted). Each
    // streamer keeps what it needs before returning and never waits.
    streamersFrozen();  // samples pass the gate only once it is open
    for (const auto& s : streamers_) s->processSampleBuffer(sample, kind);
}

}  // namespace orvo
