// Every captured sample enters here: state and pause gates, the first-sample session start,
// retiming, mixing or muting, writing, and the hand-off to the live streamers.
#include <cstdio>

#include "audio/sample_buffer_audio.h"
#include "control/output_channel.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"
#include "recorder/stream_output.h"

namespace orvo {
namespace {

const CMTime kAudioSyncOffset = CMTime::make(4, 30);

std::string secondsText(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

}  // namespace

void StreamOutput::didOutputSampleBuffer(const SampleBuffer& sample, SampleKind kind) {
    if (auto recorder = recorder_.lock()) recorder->processSampleBuffer(sample, kind);
}

std::optional<SampleBuffer> ScreenRecorder::offsetAudioTimestamp(const SampleBuffer& sample, CMTime offset) {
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

void ScreenRecorder::muteAudioBuffer(const SampleBuffer& sample) {
    const AudioBlockRef& block = sample.audioBlock();
    if (!block || !block->data() || block->byteLength() == 0) return;
    std::fill_n(block->data(), block->frames() * block->channels(), 0.0f);
}

void ScreenRecorder::processSampleBuffer(const SampleBuffer& sample, SampleKind kind) {
    bool paused;
    CMTime pausedTotal;
    {
        std::lock_guard lock(stateLock);
        if (!(state == RecorderState::Case::recording || state == RecorderState::Case::paused ||
              state == RecorderState::Case::streaming))
            return;
        paused = isPaused;
        pausedTotal = totalPausedDuration;
    }
    if (paused) {
        if (kind == SampleKind::audio) analyzeSampleBuffer(audioAnalyzer, sample);
        return;
    }
    CMTime adjustment = -pausedTotal;

    std::lock_guard sampleLock(sampleLock_);
    if (!startTime) {
        if (!audioOnly) {
            if (kind != SampleKind::screen) return;
            startTime = sample.presentationTime();
            if (assetWriter) assetWriter->startSession(*startTime);
            sendResponse(Response::debug("Asset writer session started at " + secondsText(startTime->seconds())));
        } else {
            if (kind != SampleKind::audio) return;
            startTime = sample.presentationTime() + (kAudioSyncOffset - pausedTotal);
            if (assetWriter) assetWriter->startSession(*startTime);
            sendResponse(Response::debug("Asset writer session started at " + secondsText(startTime->seconds()) +
                                         " (audio-only)"));
        }
    }

    if (kind == SampleKind::audio) {
        analyzeSampleBuffer(audioAnalyzer, sample);
        if (audioCallbackCount == 0 && sample.audioDescription()) {
            const AudioStreamDescription& d = *sample.audioDescription();
            char text[160];
            std::snprintf(text, sizeof text, "Sys audio: rate=%.1f ch=%u bits=%u flags=%u nonInterleaved=%s",
                          d.sampleRate, d.channelsPerFrame, d.bitsPerChannel, d.formatFlags,
                          d.isNonInterleaved() ? "true" : "false");
            sendResponse(Response::debug(text));
        }
        if (audioMixer)
            mixIntoSystemAudio(*audioMixer, sample, !isSystemAudioEnabled);
        else if (!isSystemAudioEnabled)
            muteAudioBuffer(sample);
        auto timed = offsetAudioTimestamp(sample, kAudioSyncOffset + adjustment);
        const SampleBuffer& toWrite = timed ? *timed : sample;
        if (audioInput && audioInput->isReadyForMoreMediaData()) audioInput->append(toWrite);
        ++audioCallbackCount;
    } else if (kind == SampleKind::screen) {
        if (auto status = sample.frameStatus(); status && *status != FrameStatus::complete) return;
        lastVideoTime = sample.presentationTime();
        if (videoInput) {
            if (!videoInput->isReadyForMoreMediaData()) return;
            // The camera overlay slots in here; without it every frame takes the plain path.
            if (pausedTotal != CMTime::zero()) {
                if (auto shifted = offsetAudioTimestamp(sample, adjustment)) videoInput->append(*shifted);
            } else {
                videoInput->append(sample);
            }
            if (frameCount % 60 == 0 && includeCamera)
                recorderLog().info(std::string("Writing frame WITHOUT camera (includeCamera=") +
                                   (includeCamera ? "1" : "0") + ", isCameraEnabled=" + (isCameraEnabled ? "1" : "0") +
                                   ")");
            ++frameCount;
        }
    }
    // Live streamers receive every sample that got this far; they arrive with streaming.
}

void ScreenRecorder::streamDidStopWithError(CaptureStream& stopped, const std::string& description) {
    bool isMain;
    {
        std::lock_guard lock(sampleLock_);
        isMain = stream && &stopped == stream.get();
    }
    if (isMain) {
        recorderLog().error("Stream stopped with error: " + description);
        sendResponse(Response::errorResponse(description));
        std::weak_ptr<ScreenRecorder> weak = weak_from_this();
        startTask("orvo.streamfail", [weak](CancellationToken&) {
            if (auto self = weak.lock()) {
                try {
                    self->stopRecording();
                } catch (const std::exception&) {
                }
            }
        });
        return;
    }
    recorderLog().error("Audio stream stopped with error: " + description);
    sendResponse(Response::withState("audio-lost", "System audio capture was interrupted: " + description));
}

}  // namespace orvo
