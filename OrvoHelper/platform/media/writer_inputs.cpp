#include "platform/media/writer_inputs.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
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
// flushes) or aborted (then leaves the rest). With an idle period, `idle` runs whenever the queue
// stays empty that long. A failure fails the writer and stops the thread.
template <class Slot, class Encode, class Idle, class Flush, class Release>
void runEncoderLoop(SlotQueue<Slot>& queue, WriterShared& shared, Encode encode, std::optional<std::chrono::nanoseconds> idlePeriod,
                    Idle idle, Flush flush, Release release) {
    bool ok = true;
    for (;;) {
        bool timedOut = false;
        Slot* slot = idlePeriod ? queue.front(*idlePeriod, timedOut) : queue.front();
        if (!slot) {
            if (!timedOut) break;
            if (shared.writing()) {
                if (auto err = idle()) {
                    shared.fail(*err);
                    ok = false;
                    break;
                }
            }
            continue;
        }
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
    MutexLock lock(joinMutex_);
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
    // The screen is moving as long as frames come, whether or not the queue takes them.
    offeredPts_.store(*pts, std::memory_order_relaxed);
    // Times must rise: a frame at or before the last one is refused rather than failing the file.
    if (*pts <= appendedPts_.load(std::memory_order_relaxed)) return false;
    const bool queued = queue_.push(
        [&](VideoSlot& slot) {
            slot.image = image;
            slot.pts = *pts;
            return true;
        },
        !expectsMediaDataInRealTime());
    if (queued) appendedPts_.store(*pts, std::memory_order_relaxed);
    return queued;
}

namespace {
constexpr int64_t kFrameTicks = VideoEncoder::kTimeBase.den / VideoEncoder::kNominalFrameRate;
// Repeats start once no frame has come for this long: a screen that still moves, only slowly or
// with frames dropped under load, is not padded (which would cost the encoder most when it can
// least afford it).
constexpr int64_t kStillAfterTicks = 4 * kFrameTicks;
// Repeats take at most a frame's length of the encoder thread at a time, so queued frames are not
// kept waiting; an encoder that cannot keep up (a loaded machine, a large screen) stays at most
// this far behind the clock and skips ahead rather than piling up work it cannot do in time. Not
// among the first pictures: the encoder takes its reorder delay from their times, and a gap there
// would put the whole track late against the sound.
constexpr int64_t kMaxRepeatLagTicks = 15 * kFrameTicks;
constexpr int64_t kFramesBeforeSkipping = 24;
}  // namespace

std::optional<int64_t> VideoWriterInput::repeatClock() const {
    const int64_t lead = shared_->repeatLeadMicroseconds;
    const int64_t audioEnd = shared_->audioEnd();
    if (lead < 0 || audioEnd == INT64_MIN) return std::nullopt;
    return av_rescale(audioEnd - lead, VideoEncoder::kTimeBase.den, 1000000);
}

std::optional<std::string> VideoWriterInput::encodeSlot(const VideoSlot& slot, const PacketSink& packets) {
    int64_t pts = slot.pts;
    // Frames come in rising order; only a repeat can have gone past a frame captured just
    // before it and queued just after: the frame then follows the repeat at once.
    if (pts <= encodedPts_) pts = encodedPts_ + 1;
    if (auto err = encoder_.encode(*slot.image, pts, packets)) return err;
    encodedPts_ = framePts_ = pts;
    ++encodedFrames_;
    return std::nullopt;
}

// Repeats the last picture at the nominal frame rate while the next repeat ends by `limit`
// (encoder ticks). The H.264 encoder holds a picture back until a dozen or more follow it, so
// without these a still screen's pictures (its first one too, and with it the movie header and
// the sound) would wait in the encoder until the screen moves or the recording ends.
std::optional<std::string> VideoWriterInput::repeatUpTo(int64_t limit, std::optional<std::chrono::steady_clock::time_point> until,
                                                         const PacketSink& packets) {
    while (encoder_.hasPicture() && encodedPts_ + 2 * kFrameTicks <= limit &&
           (!until || std::chrono::steady_clock::now() < *until)) {
        int64_t step = kFrameTicks;
        if (until && encodedFrames_ >= kFramesBeforeSkipping && limit - encodedPts_ > kMaxRepeatLagTicks + kFrameTicks)
            step = (limit - kMaxRepeatLagTicks - encodedPts_) / kFrameTicks * kFrameTicks;
        if (auto err = encoder_.repeat(encodedPts_ + step, packets)) return err;
        encodedPts_ += step;
        ++encodedFrames_;
    }
    return std::nullopt;
}

void VideoWriterInput::run() {
    nameThisThread("writer.video");
    const PacketSink packets = sink();
    std::optional<std::chrono::nanoseconds> idlePeriod;
    if (shared_->repeatLeadMicroseconds >= 0)
        idlePeriod = std::chrono::nanoseconds(1'000'000'000LL * kFrameTicks / VideoEncoder::kTimeBase.den);
    runEncoderLoop(
        queue_, *shared_, [&](VideoSlot& s) { return encodeSlot(s, packets); }, idlePeriod,
        [&]() -> std::optional<std::string> {
            // A frame captured just before the audio now queued may still be on its way: each
            // repeat ends by the clock, so it starts a frame's length behind it.
            // Only a still screen is repeated: not one whose frames the encoder is behind on.
            auto clock = repeatClock();
            const int64_t lastFrame = std::max(framePts_, offeredPts_.load(std::memory_order_relaxed));
            if (!clock || framePts_ < 0 || *clock - lastFrame < kStillAfterTicks) return std::nullopt;
            return repeatUpTo(*clock, std::chrono::steady_clock::now() + *idlePeriod, packets);
        },
        [&]() -> std::optional<std::string> {
            // The last picture lasts until the end of the recording: where its audio ends.
            if (auto clock = repeatClock(); clock && framePts_ >= 0)
                if (auto err = repeatUpTo(*clock + kFrameTicks / 2, std::nullopt, packets)) return err;
            return encoder_.flush(packets);
        },
        [](VideoSlot& s) { s.image.reset(); });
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
    shared_->audioReached(av_rescale(*position + int64_t(frames), 1000000, int64_t(settings_.sampleRate)));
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
        std::nullopt, []() -> std::optional<std::string> { return std::nullopt; }, [&] { return encoder_.flush(packets); },
        [](AudioSlot&) {});
    encoder_.close();
}

}  // namespace orvo::media
