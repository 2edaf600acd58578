#include "platform/linux/pulse_audio_engine.h"

#include <algorithm>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_device_ids.h"
#include "platform/linux/pulse_record_stream.h"
#include "platform/log.h"
#include "platform/platform_error.h"

namespace orvo::pulse {

namespace {

constexpr int32_t kNoSuchDevice = PA_ERR_NOENTITY;
constexpr int32_t kNotConnected = PA_ERR_CONNECTIONREFUSED;

// The observer lives apart from the engine: it is called as an executor task, and may destroy
// the engine while it runs.
struct ObserverSlot {
    Mutex mutex;
    std::function<void()> observer ORVO_GUARDED_BY(mutex);
};

class PulseAudioEngine : public AudioEngine, private RecordStream::Client {
public:
    explicit PulseAudioEngine(Executor& executor) : executor_(executor), slot_(std::make_shared<ObserverSlot>()) {}

    ~PulseAudioEngine() override {
        setConfigurationChangeObserver({});
        stop();
        loop_.reset();
    }

    bool hasInputAudioUnit() const override { return true; }

    int32_t setInputDevice(uint32_t deviceID) override {
        if (!ensureConnected()) return kNotConnected;
        Lock lock(*loop_);
        if (running_) return PA_ERR_BADSTATE;
        if (deviceID == 0) return kNoSuchDevice;
        std::optional<SourceInfo> src = querySourceByIndex(*loop_, sourceIndexForDeviceID(deviceID));
        if (!src) return kNoSuchDevice;
        source_ = src;
        followsDefault_ = false;
        format_ = formatOf(*src);
        return 0;
    }

    AudioFormat inputHardwareFormat() const override {
        auto* self = const_cast<PulseAudioEngine*>(this);
        if (!source_ && self->ensureConnected()) {
            Lock lock(*self->loop_);
            self->resolveDefault();
        }
        return format_;
    }

    void installTap(uint32_t bufferFrames, TapBlock block) override {
        if (bufferFrames == 0) bufferFrames = 4096;
        std::unique_ptr<Lock> lock;
        if (loop_) lock = std::make_unique<Lock>(*loop_);
        tap_ = std::move(block);
        tapFrames_ = bufferFrames;
        allocateBlock();
        if (stream_) stream_->setBlockFrames(tapFrames_);
    }

    void removeTap() override {
        std::unique_ptr<Lock> lock;
        if (loop_) lock = std::make_unique<Lock>(*loop_);
        tap_ = nullptr;
        if (stream_) stream_->dropPartialBlock();
    }

    void prepare() override {
        // Errors show at start(); preparing only warms the connection and the format.
        if (!ensureConnected()) return;
        Lock lock(*loop_);
        if (!source_) resolveDefault();
    }

    void start() override {
        if (!ensureConnected()) throw PlatformError("Cannot connect to PulseAudio: " + connectError_, "PulseAudio", 2);
        Lock lock(*loop_);
        if (running_) return;
        if (!source_ && !resolveDefault()) throw PlatformError("No audio input device is available", "PulseAudio", 7);
        allocateBlock();

        const uint32_t rate = uint32_t(format_.sampleRate);
        auto stream = std::make_unique<RecordStream>(*loop_, static_cast<RecordStream::Client&>(*this), "microphone",
                                                     rate, uint8_t(format_.channels), tapFrames_);
        // 10 ms fragments keep the host times close; the tap still gets whole blocks. The chosen
        // source or nothing: a vanished source ends the stream and tells the observer.
        if (auto failure = stream->connect(source_->name, std::max<uint32_t>(1, rate / 100)))
            throw PlatformError("Cannot record from " + source_->name + ": " + failure->reason, "PulseAudio", 6);
        stream_ = std::move(stream);
        pa_context_set_subscribe_callback(loop_->context(), &PulseAudioEngine::onServerEvent, this);
        pa_operation* op = pa_context_subscribe(
            loop_->context(), pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr);
        if (op) pa_operation_unref(op);
        running_ = true;
    }

    void stop() override {
        if (!loop_) return;
        Lock lock(*loop_);
        running_ = false;
        if (loop_->context()) pa_context_set_subscribe_callback(loop_->context(), nullptr, nullptr);
        stream_.reset();
    }

    void setConfigurationChangeObserver(std::function<void()> observer) override {
        MutexLock lock(slot_->mutex);
        slot_->observer = std::move(observer);
    }

private:
    static AudioFormat formatOf(const SourceInfo& s) {
        return AudioFormat{double(s.rate ? s.rate : 48000), s.channels ? s.channels : 1u, false};
    }

    bool ensureConnected() {
        if (loop_) {
            Lock lock(*loop_);
            if (loop_->isReady()) return true;
        }
        try {
            if (!loop_) {
                loop_ = std::make_unique<Mainloop>("orvo.mic");
                loop_->setConnectionLostHandler([this] { notifyChange(); });
            }
            loop_->connect(std::chrono::milliseconds(2000));
            return true;
        } catch (const PlatformError& e) {
            connectError_ = e.what();
            return false;
        }
    }

    // Lock held.
    bool resolveDefault() {
        std::optional<SourceInfo> src = defaultMicrophone(*loop_);
        if (!src) return false;
        source_ = src;
        followsDefault_ = true;
        format_ = formatOf(*src);
        return true;
    }

    void allocateBlock() {
        size_t need = size_t(tapFrames_) * std::max<uint32_t>(format_.channels, 1);
        if (interleaved_.size() < need) interleaved_.assign(need, 0.0f);
        if (planar_.size() < need) planar_.assign(need, 0.0f);
        pointers_.assign(format_.channels, nullptr);
        for (uint32_t c = 0; c < format_.channels; ++c) pointers_[c] = planar_.data() + size_t(c) * tapFrames_;
    }

    // Mainloop thread, lock held. Posts once per engine, only while it runs.
    void notifyChange() {
        if (!running_ || notified_) return;
        notified_ = true;
        executor_.post(
            [slot = slot_] {
                std::function<void()> observer;
                {
                    MutexLock lock(slot->mutex);
                    observer = slot->observer;
                }
                if (observer) observer();
            },
            "orvo.micchange");
    }

    void recordStreamEnded() override { notifyChange(); }

    static void onServerEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        if (!self->running_ || !self->source_) return;
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
            index == self->source_->index) {
            self->notifyChange();
        } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && self->followsDefault_) {
            // The default may have changed; the answer arrives on this thread later.
            pa_operation* op = pa_context_get_server_info(c, &PulseAudioEngine::onServerInfo, self);
            if (op) pa_operation_unref(op);
        }
    }

    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        if (!info || !self->running_ || !self->followsDefault_ || !self->source_) return;
        std::string def = info->default_source_name ? info->default_source_name : "";
        if (def != self->source_->name) self->notifyChange();
    }

    float* beginRecordBlock() override { return interleaved_.data(); }

    void recordBlockFilled(int64_t firstFrameNanos) override {
        if (!tap_) return;
        const uint32_t channels = format_.channels;
        for (uint32_t c = 0; c < channels; ++c) {
            float* dst = pointers_[c];
            const float* src = interleaved_.data() + c;
            for (uint32_t i = 0; i < tapFrames_; ++i) dst[i] = src[size_t(i) * channels];
        }
        AudioPCMBufferView view{&format_, pointers_.data(), tapFrames_};
        tap_(view, AudioTime{true, uint64_t(firstFrameNanos)});
    }

    Executor& executor_;
    std::shared_ptr<ObserverSlot> slot_;
    std::unique_ptr<Mainloop> loop_;
    std::string connectError_ = "not connected";
    std::unique_ptr<RecordStream> stream_;  // while running; destroyed before loop_
    std::optional<SourceInfo> source_;
    bool followsDefault_ = true;
    AudioFormat format_{48000.0, 1, false};
    bool running_ = false;
    bool notified_ = false;

    TapBlock tap_;
    uint32_t tapFrames_ = 4096;
    std::vector<float> interleaved_;  // the block being cut
    std::vector<float> planar_;       // the same, as the tap sees it
    std::vector<float*> pointers_;
};

}  // namespace

std::unique_ptr<AudioEngine> makePulseAudioEngine(Executor& executor) {
    return std::make_unique<PulseAudioEngine>(executor);
}

}  // namespace orvo::pulse
