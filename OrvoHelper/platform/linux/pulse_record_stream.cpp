#include "platform/linux/pulse_record_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/host_clock.h"
#include "platform/platform_error.h"

namespace orvo::pulse {

RecordStream::RecordStream(Mainloop& loop, Client& client, const char* name, uint32_t sampleRate, uint8_t channels,
                           uint32_t blockFrames)
    : loop_(loop),
      client_(client),
      frameBytes_(size_t(channels) * sizeof(float)),
      timeline_(sampleRate),
      cutter_(sampleRate, channels, blockFrames) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(loop_.context(), name, &spec, &map);
    if (!stream_) throw PlatformError(std::string("Cannot create the ") + name + " stream", "PulseAudio", 5);
    pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
    pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
    pa_stream_set_overflow_callback(stream_, &RecordStream::onOverflow, this);
}

RecordStream::~RecordStream() { disconnect(); }

std::optional<RecordStream::ConnectFailure> RecordStream::connect(const std::string& source, uint32_t fragmentFrames) {
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED)
        return ConnectFailure{true, pa_strerror(PA_ERR_BADSTATE)};
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);  // server defaults for everything but the fragment
    attr.fragsize = uint32_t(std::max<uint32_t>(fragmentFrames, 1) * frameBytes_);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    timeline_.reset();
    cutter_.reset();
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
        ConnectFailure failure{true, pa_strerror(pa_context_errno(loop_.context()))};
        disconnect();
        return failure;
    }
    pa_stream_state_t st;
    while ((st = pa_stream_get_state(stream_)) == PA_STREAM_CREATING) loop_.wait();
    if (st != PA_STREAM_READY) {
        ConnectFailure failure{false, pa_strerror(pa_context_errno(loop_.context()))};
        disconnect();
        return failure;
    }
    recording_ = true;
    return std::nullopt;
}

void RecordStream::disconnect() {
    recording_ = false;
    cutter_.reset();
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY || st == PA_STREAM_CREATING) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void RecordStream::onState(pa_stream* s, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    pa_stream_state_t st = pa_stream_get_state(s);
    // Until connect() returns, it reports the failure itself.
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->recording_) {
        self->recording_ = false;
        self->client_.recordStreamEnded();
    }
    self->loop_.signal();
}

void RecordStream::onRead(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<RecordStream*>(userdata);
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t nbytes = 0;
        if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) return;
        const size_t frames = nbytes / self->frameBytes_;
        // data is null for a hole, audio the server lost; it is cut as silence.
        self->cutter_.cut(
            static_cast<const float*>(data), frames, self->timeline_.fragmentStart(s, frames, hostClockNanos()),
            [self] { return self->client_.beginRecordBlock(); },
            [self](int64_t first) { self->client_.recordBlockFilled(first); });
        pa_stream_drop(s);
    }
}

void RecordStream::onOverflow(pa_stream*, void* userdata) {
    // Lost data breaks the sample count: the next fragment starts a fresh anchor.
    static_cast<RecordStream*>(userdata)->timeline_.reset();
}

}  // namespace orvo::pulse
