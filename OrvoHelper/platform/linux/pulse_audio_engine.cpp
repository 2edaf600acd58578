#include "platform/linux/pulse_audio_engine.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_device_ids.h"
#include "platform/linux/pulse_record_timeline.h"
#include "platform/log.h"
#include "platform/platform_error.h"
#include "platform/thread_reaper.h"

namespace orvo::pulse {

namespace {

constexpr int32_t kNoSuchDevice = PA_ERR_NOENTITY;
constexpr int32_t kNotConnected = PA_ERR_CONNECTIONREFUSED;

// The observer lives apart from the engine: it is called on a thread of its own, and may destroy
// the engine while it runs.
struct ObserverSlot {
    std::mutex mutex;
    std::function<void()> observer;
};

class PulseAudioEngine : public AudioEngine {
public:
    PulseAudioEngine() : slot_(std::make_shared<ObserverSlot>()) {}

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
    }

    void removeTap() override {
        std::unique_ptr<Lock> lock;
        if (loop_) lock = std::make_unique<Lock>(*loop_);
        tap_ = nullptr;
        filled_ = 0;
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

        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(format_.sampleRate), uint8_t(format_.channels)};
        stream_ = newFloatRecordStream(*loop_, "microphone", spec.rate, spec.channels, timeline_);
        pa_stream_set_state_callback(stream_, &PulseAudioEngine::onStreamState, this);
        pa_stream_set_read_callback(stream_, &PulseAudioEngine::onRead, this);

        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);
        // 10 ms fragments keep the host times close; the tap still gets whole blocks.
        attr.fragsize = uint32_t(std::max<uint32_t>(1, spec.rate / 100) * spec.channels * sizeof(float));
        // The chosen source or nothing: a vanished source ends the stream (and tells the observer)
        // instead of the server moving it elsewhere behind our back.
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
        timeline_ = RecordTimeline(spec.rate);
        filled_ = 0;
        if (pa_stream_connect_record(stream_, source_->name.c_str(), &attr, flags) < 0) {
            dropStream();
            throw PlatformError("Cannot record from " + source_->name + ": " +
                                    pa_strerror(pa_context_errno(loop_->context())),
                                "PulseAudio", 6);
        }
        pa_stream_state_t st;
        while ((st = pa_stream_get_state(stream_)) == PA_STREAM_CREATING) loop_->wait();
        if (st != PA_STREAM_READY) {
            std::string why = pa_strerror(pa_context_errno(loop_->context()));
            dropStream();
            throw PlatformError("Cannot record from " + source_->name + ": " + why, "PulseAudio", 6);
        }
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
        dropStream();
        filled_ = 0;
    }

    void setConfigurationChangeObserver(std::function<void()> observer) override {
        std::lock_guard lock(slot_->mutex);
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
        if (planar_.size() < need) planar_.assign(need, 0.0f);
        pointers_.assign(format_.channels, nullptr);
        for (uint32_t c = 0; c < format_.channels; ++c) pointers_[c] = planar_.data() + size_t(c) * tapFrames_;
    }

    void dropStream() {
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING)
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // Mainloop thread, lock held. Posts once per engine, only while it runs.
    void notifyChange() {
        if (!running_ || notified_) return;
        notified_ = true;
        std::shared_ptr<ObserverSlot> slot = slot_;
        joinLater(std::thread([slot] {
            pthread_setname_np(pthread_self(), "orvo.micchange");
            std::function<void()> observer;
            {
                std::lock_guard lock(slot->mutex);
                observer = slot->observer;
            }
            if (observer) observer();
        }));
    }

    static void onStreamState(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) self->notifyChange();
        self->loop_->signal();
    }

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

    static void onRead(pa_stream* s, size_t, void* userdata) {
        auto* self = static_cast<PulseAudioEngine*>(userdata);
        drainRecordStream(s, self->format_.channels * sizeof(float), self->timeline_,
                          [self](const float* data, size_t frames, int64_t first) { self->consume(data, frames, first); });
    }

    void consume(const float* data, size_t frames, int64_t firstNanos) {
        const uint32_t channels = format_.channels;
        const uint32_t rate = uint32_t(format_.sampleRate);
        size_t done = 0;
        while (done < frames) {
            if (filled_ == 0) blockStartNanos_ = firstNanos + int64_t(done) * 1'000'000'000 / rate;
            size_t n = std::min<size_t>(frames - done, tapFrames_ - filled_);
            for (uint32_t c = 0; c < channels; ++c) {
                float* dst = pointers_[c] + filled_;
                if (data) {
                    const float* src = data + done * channels + c;
                    for (size_t i = 0; i < n; ++i) dst[i] = src[i * channels];
                } else {
                    std::fill(dst, dst + n, 0.0f);  // a hole the server reported: silence
                }
            }
            filled_ += n;
            done += n;
            if (filled_ == tapFrames_) {
                filled_ = 0;
                if (tap_) {
                    AudioPCMBufferView view{&format_, pointers_.data(), tapFrames_};
                    AudioTime time{true, uint64_t(blockStartNanos_)};
                    tap_(view, time);
                }
            }
        }
    }

    std::shared_ptr<ObserverSlot> slot_;
    std::unique_ptr<Mainloop> loop_;
    std::string connectError_ = "not connected";
    pa_stream* stream_ = nullptr;
    std::optional<SourceInfo> source_;
    bool followsDefault_ = true;
    AudioFormat format_{48000.0, 1, false};
    bool running_ = false;
    bool notified_ = false;

    TapBlock tap_;
    uint32_t tapFrames_ = 4096;
    std::vector<float> planar_;
    std::vector<float*> pointers_;
    size_t filled_ = 0;
    int64_t blockStartNanos_ = 0;
    RecordTimeline timeline_{48000};
};

}  // namespace

std::unique_ptr<AudioEngine> makePulseAudioEngine() { return std::make_unique<PulseAudioEngine>(); }

}  // namespace orvo::pulse
