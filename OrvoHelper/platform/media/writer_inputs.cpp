#include "platform/media/writer_inputs.h"

#include <pthread.h>

#include <cstring>

namespace orvo::media {

namespace {

// Position of `t - start` in units of 1/rate, rounded to the nearest unit; none if not numeric.
std::optional<int64_t> ticksSince(CMTime t, CMTime start, int rate) {
    if (!t.isNumeric()) return std::nullopt;
    CMTime rel = t - start;
    if (!rel.isNumeric()) return std::nullopt;
    return av_rescale(rel.value, rate, rel.timescale);
}

// The encoder thread: encodes queued slots in order until the queue is closed and drained (then
// flushes) or aborted (then leaves the rest). A failure fails the writer and stops the thread.
template <class Slot, class Encode, class Flush, class Release>
void runEncoderLoop(SlotQueue<Slot>& queue, WriterShared& shared, Encode encode, Flush flush, Release release) {
    bool ok = true;
    while (Slot* slot = queue.front()) {
        if (ok && shared.writing()) {
            if (auto err = encode(*slot)) {
                shared.fail(*err);
                ok = false;
            }
        }
        release(*slot);
        queue.pop();
        if (!ok) break;
    }
    if (ok && shared.writing() && queue.closed() && !queue.aborted()) {
        if (auto err = flush()) shared.fail(*err);
    }
    // Wake a producer still waiting for room, and let go of the caller's buffers.
    queue.abort();
    queue.forEachSlot(release);
}

}  // namespace

void WriterInputBase::join() {
    std::lock_guard lock(joinMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

PacketSink WriterInputBase::sink() {
    return [this](AVPacket* packet) -> std::optional<std::string> {
        return shared_->muxer->write(packet, streamIndex_, codec()->time_base);
    };
}

void WriterInputBase::nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// ---- video

VideoWriterInput::~VideoWriterInput() {
    abort();
    join();
}

bool VideoWriterInput::append(const SampleBuffer& sample) {
    if (sample.kind() != SampleKind::screen) return false;
    return appendImage(sample.imageBuffer(), sample.presentationTime());
}

bool VideoWriterInput::appendImage(const PixelBufferRef& image, CMTime presentationTime) {
    if (!image || image->width() <= 0 || image->height() <= 0) return false;
    if (!shared_->writing() || !added || finished_.load()) return false;
    auto start = shared_->sessionStart();
    if (!start) return false;
    auto pts = ticksSince(presentationTime, *start, VideoEncoder::kTimeBase.den);
    if (!pts) return false;
    if (*pts < 0) return true;  // before the session: accepted and left out, as the file starts later
    return queue_.push(
        [&](VideoSlot& slot) {
            // Times must rise: a frame at or before the last one is refused rather than failing the file.
            if (*pts <= lastPts_) return false;
            lastPts_ = *pts;
            slot.image = image;
            slot.pts = *pts;
            return true;
        },
        !expectsMediaDataInRealTime());
}

void VideoWriterInput::run() {
    nameThisThread("writer.video");
    const PacketSink packets = sink();
    runEncoderLoop(
        queue_, *shared_, [&](VideoSlot& s) { return encoder_.encode(*s.image, s.pts, packets); },
        [&] { return encoder_.flush(packets); }, [](VideoSlot& s) { s.image.reset(); });
    encoder_.close();  // ends libx264's own threads with this one
}

// ---- audio

AudioWriterInput::~AudioWriterInput() {
    abort();
    join();
}

bool AudioWriterInput::append(const SampleBuffer& sample) {
    const AudioBlockRef& block = sample.audioBlock();
    const auto& desc = sample.audioDescription();
    if (sample.kind() == SampleKind::screen || !block || !desc) return false;
    // Only 32-bit float at the track's rate, laid out as described.
    if (!(desc->formatFlags & AudioStreamDescription::kFlagIsFloat) || desc->bitsPerChannel != 32 ||
        desc->channelsPerFrame == 0 || desc->channelsPerFrame != block->channels() ||
        desc->sampleRate != settings_.sampleRate)
        return false;
    if (!shared_->writing() || !added || finished_.load()) return false;
    auto start = shared_->sessionStart();
    if (!start) return false;
    auto position = ticksSince(sample.presentationTime(), *start, int(settings_.sampleRate));
    if (!position) return false;
    const size_t frames = block->frames();
    if (frames == 0 || *position + int64_t(frames) <= 0) return true;  // nothing inside the session
    const bool planar = desc->isNonInterleaved();
    return queue_.push(
        [&](AudioSlot& slot) {
            const size_t count = frames * block->channels();
            if (slot.samples.size() < count) slot.samples.resize(count);
            std::memcpy(slot.samples.data(), block->data(), count * sizeof(float));
            slot.frames = frames;
            slot.channels = block->channels();
            slot.planar = planar;
            slot.position = *position;
            return true;
        },
        !expectsMediaDataInRealTime());
}

void AudioWriterInput::run() {
    nameThisThread("writer.audio");
    const PacketSink packets = sink();
    runEncoderLoop(
        queue_, *shared_,
        [&](AudioSlot& s) { return encoder_.write(s.samples.data(), s.frames, s.channels, s.planar, s.position, packets); },
        [&] { return encoder_.flush(packets); }, [](AudioSlot&) {});
    encoder_.close();
}

}  // namespace orvo::media
