#include "platform/linux/pulse_system_audio_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/platform_error.h"

namespace orvo::pulse {

SystemAudioStream::SystemAudioStream(uint32_t sampleRate, uint32_t channels, Deliver deliver, Failed failed)
    : rate_(sampleRate),
      channels_(channels),
      deliver_(std::move(deliver)),
      failed_(std::move(failed)),
      asbd_(AudioStreamDescription::float32(sampleRate, channels, true)),
      pool_(kBlockFrames, channels, 64),
      timeline_(sampleRate) {}

SystemAudioStream::~SystemAudioStream() { stop(); }

void SystemAudioStream::start() {
    if (stream_) return;
    if (rate_ == 0 || channels_ == 0 || channels_ > PA_CHANNELS_MAX)
        throw PlatformError("Unsupported system audio format", "PulseAudio", 3);
    loop_ = std::make_unique<Mainloop>("orvo.sysaudio");
    loop_->connect(std::chrono::milliseconds(2000));

    Lock lock(*loop_);
    std::optional<ServerInfo> server = queryServerInfo(*loop_);
    if (!server || server->defaultSinkName.empty())
        throw PlatformError("PulseAudio has no default output device to capture", "PulseAudio", 4);
    std::optional<std::string> monitor = querySinkMonitorSource(*loop_, server->defaultSinkName);
    sourceName_ = monitor ? *monitor : server->defaultSinkName + ".monitor";

    stream_ = newFloatRecordStream(*loop_, "system audio", rate_, uint8_t(channels_), timeline_);
    pa_stream_set_state_callback(stream_, &SystemAudioStream::onState, this);
    pa_stream_set_read_callback(stream_, &SystemAudioStream::onRead, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);  // server defaults for everything but the fragment
    attr.fragsize = uint32_t(kBlockFrames * channels_ * sizeof(float));
    // The monitor of the sink that was the default when we started; the stream dies with it
    // instead of silently moving to some other source (which might be a microphone).
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    stopping_ = false;
    failureReported_ = false;
    timeline_.reset();
    if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attr, flags) < 0) {
        std::string why = pa_strerror(pa_context_errno(loop_->context()));
        pa_stream_unref(stream_);
        stream_ = nullptr;
        throw PlatformError("Cannot record system audio: " + why, "PulseAudio", 6);
    }
    pa_stream_state_t st;
    while ((st = pa_stream_get_state(stream_)) == PA_STREAM_CREATING) loop_->wait();
    if (st != PA_STREAM_READY) {
        std::string why = pa_strerror(pa_context_errno(loop_->context()));
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        throw PlatformError("Cannot record system audio from " + sourceName_ + ": " + why, "PulseAudio", 6);
    }
    running_ = true;
}

void SystemAudioStream::stop() {
    if (!loop_) return;
    {
        Lock lock(*loop_);
        stopping_ = true;
        running_ = false;
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        block_.reset();
        filled_ = 0;
    }
    loop_.reset();
}

void SystemAudioStream::onState(pa_stream* s, void* userdata) {
    auto* self = static_cast<SystemAudioStream*>(userdata);
    pa_stream_state_t st = pa_stream_get_state(s);
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !self->stopping_) {
        // Only once running: until then start() itself reports the failure.
        if (self->running_)
            self->reportFailure(std::string("System audio capture stopped: ") +
                                pa_strerror(pa_context_errno(self->loop_->context())));
    }
    self->loop_->signal();
}

void SystemAudioStream::reportFailure(const std::string& text) {
    if (failureReported_.exchange(true)) return;
    if (failed_) failed_(text);
}

void SystemAudioStream::onRead(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<SystemAudioStream*>(userdata);
    // A hole (data == null) is kept as silence.
    drainRecordStream(s, self->channels_ * sizeof(float), self->timeline_,
                      [self](const float* data, size_t frames, int64_t first) { self->consume(data, frames, first); });
}

void SystemAudioStream::consume(const float* data, size_t frames, int64_t firstNanos) {
    size_t done = 0;
    while (done < frames) {
        if (!block_) {
            block_ = pool_.acquire();
            filled_ = 0;
            blockStartNanos_ = firstNanos + int64_t(done) * 1'000'000'000 / rate_;
            if (!block_) {
                // Every block is still held downstream: drop this fragment's rest, never wait.
                dropped_ += frames - done;
                return;
            }
        }
        size_t n = std::min(frames - done, kBlockFrames - filled_);
        float* dst = block_->data() + filled_ * channels_;
        if (data)
            std::memcpy(dst, data + done * channels_, n * channels_ * sizeof(float));
        else
            std::memset(dst, 0, n * channels_ * sizeof(float));
        filled_ += n;
        done += n;
        if (filled_ == kBlockFrames) {
            block_->setFrames(filled_);
            SampleBuffer sample = SampleBuffer::audio(block_, asbd_, hostTimeFromNanos(blockStartNanos_));
            block_.reset();
            filled_ = 0;
            if (deliver_) deliver_(sample);
        }
    }
}

}  // namespace orvo::pulse
