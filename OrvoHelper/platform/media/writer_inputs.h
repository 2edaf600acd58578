#pragma once
// Writer inputs: each owns a bounded queue and one named encoder thread. The sample path only
// copies a reference (video) or the float samples (audio) into a free slot; conversion and
// encoding happen on the encoder thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/media/audio_encoder.h"
#include "platform/media/slot_queue.h"
#include "platform/media/video_encoder.h"
#include "platform/media/writer_shared.h"

namespace orvo::media {

// Frames waiting for the encoder. They hold the caller's pixel buffers, so this stays small.
constexpr size_t kVideoQueueFrames = 6;
// Audio blocks waiting for the encoder (about 0.64 s of 10 ms blocks).
constexpr size_t kAudioQueueBlocks = 64;

class WriterInputBase : public MovieWriterInput {
public:
    WriterInputBase(std::shared_ptr<WriterShared> shared, const void* owner)
        : shared_(std::move(shared)), owner_(owner) {}

    void setExpectsMediaDataInRealTime(bool realTime) override { realTime_.store(realTime); }
    bool expectsMediaDataInRealTime() const { return realTime_.load(); }

    const void* owner() const { return owner_; }
    // Set by the owning writer before it starts writing, so readers after that need no lock.
    bool added = false;

    // Writer side. Called by startWriting, in this order, on the writer's caller thread.
    virtual std::optional<std::string> openEncoder(bool globalHeader) = 0;
    virtual const AVCodecContext* codec() const = 0;
    void setStreamIndex(int index) { streamIndex_ = index; }
    virtual void startThread() = 0;
    // Stops the encoder thread without flushing (cancel), or waits for it.
    virtual void abort() = 0;
    void join();
    virtual void closeEncoder() = 0;

protected:
    PacketSink sink();
    static void nameThisThread(const char* name);

    std::shared_ptr<WriterShared> shared_;
    const void* owner_;
    std::atomic<bool> realTime_{true};
    std::atomic<bool> finished_{false};
    int streamIndex_ = -1;
    Mutex joinMutex_;  // one caller joins the encoder thread
    std::thread thread_ ORVO_GUARDED_BY(joinMutex_);
};

// What both inputs share: their settings, their encoder and the queue its thread drains. The
// thread runs the input's own run(); each final input aborts and joins it in its destructor,
// before its own members go.
template <class Encoder, class Settings, class Slot>
class QueuedWriterInput : public WriterInputBase {
public:
    bool isReadyForMoreMediaData() const override {
        return shared_->writing() && added && !finished_.load() && queue_.hasRoom();
    }
    void markAsFinished() override {
        finished_.store(true);
        queue_.close();
    }
    std::optional<std::string> openEncoder(bool globalHeader) override { return encoder_.open(settings_, globalHeader); }
    const AVCodecContext* codec() const override { return encoder_.context(); }
    void startThread() override {
        MutexLock lock(joinMutex_);
        thread_ = std::thread([this] { run(); });
    }
    void abort() override { queue_.abort(); }
    void closeEncoder() override { encoder_.close(); }

protected:
    QueuedWriterInput(std::shared_ptr<WriterShared> shared, const void* owner, const Settings& settings,
                      size_t capacity)
        : WriterInputBase(std::move(shared), owner), settings_(settings), queue_(capacity) {}
    virtual void run() = 0;

    Settings settings_;
    Encoder encoder_;
    SlotQueue<Slot> queue_;
};

struct VideoSlot {
    PixelBufferRef image;
    int64_t pts = 0;
};

class VideoWriterInput final : public QueuedWriterInput<VideoEncoder, VideoSettings, VideoSlot> {
public:
    VideoWriterInput(std::shared_ptr<WriterShared> shared, const void* owner, const VideoSettings& settings)
        : QueuedWriterInput(std::move(shared), owner, settings, kVideoQueueFrames) {}
    ~VideoWriterInput() override;

    MediaType mediaType() const override { return MediaType::video; }
    bool append(const SampleBuffer& sample) override;
    // Shared by append() and the pixel-buffer adaptor.
    bool appendImage(const PixelBufferRef& image, CMTime presentationTime);

private:
    void run() override;
    // Encoder thread: encodes a queued frame; the last picture again while the screen is still.
    std::optional<std::string> encodeSlot(const VideoSlot& slot, const PacketSink& packets);
    // Repeats the last picture, a frame's length apart, while the next repeat ends by `limit`
    // (encoder ticks) and, if given, until `until`.
    std::optional<std::string> repeatUpTo(int64_t limit, std::optional<std::chrono::steady_clock::time_point> until,
                                          const PacketSink& packets);
    // The file time (encoder ticks) the audio has reached less the lead; none without repeats.
    std::optional<int64_t> repeatClock() const;

    // Producer side: the last time appended. Appends to one input come from one thread at a
    // time; the encoder thread checks the order again.
    std::atomic<int64_t> appendedPts_{-1};
    // The last time offered, taken or not (a full queue refuses frames of a moving screen).
    std::atomic<int64_t> offeredPts_{-1};
    // Encoder thread only: the last time encoded (frame or repeat), and the last frame's.
    int64_t encodedPts_ = -1;
    int64_t framePts_ = -1;
    int64_t encodedFrames_ = 0;
};

struct AudioSlot {
    std::vector<float> samples;  // grows to the largest block seen, then is reused
    size_t frames = 0;
    uint32_t channels = 0;
    bool planar = false;
    int64_t position = 0;
};

class AudioWriterInput final : public QueuedWriterInput<AudioEncoder, AudioSettings, AudioSlot> {
public:
    AudioWriterInput(std::shared_ptr<WriterShared> shared, const void* owner, const AudioSettings& settings)
        : QueuedWriterInput(std::move(shared), owner, settings, kAudioQueueBlocks) {}
    ~AudioWriterInput() override;

    MediaType mediaType() const override { return MediaType::audio; }
    bool append(const SampleBuffer& sample) override;

private:
    void run() override;
};

class BGRAPixelBufferAdaptor final : public PixelBufferAdaptor {
public:
    explicit BGRAPixelBufferAdaptor(std::shared_ptr<VideoWriterInput> input) : input_(std::move(input)) {}
    MovieWriterInput& input() override { return *input_; }
    bool append(const PixelBufferRef& buffer, CMTime presentationTime) override {
        return input_->appendImage(buffer, presentationTime);
    }

private:
    std::shared_ptr<VideoWriterInput> input_;
};

}  // namespace orvo::media
