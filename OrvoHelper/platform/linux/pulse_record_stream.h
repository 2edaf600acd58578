#pragma once
// A float32 record stream on one PulseAudio source, cut into blocks of a fixed frame count and
// stamped on the host clock: what system audio and the microphone engine both record through.
//
// The stream stays on the source it was connected to: when that source vanishes the stream
// ends (and says so) instead of the server moving it to some other source behind our back,
// which for the monitor of the speakers might be a microphone.
//
// Every call needs the mainloop lock; the client is called on the mainloop thread with it held.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/pulse_block_cutter.h"
#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_record_timeline.h"

namespace orvo::pulse {

class RecordStream {
public:
    class Client {
    public:
        // Memory for the next block of blockFrames() interleaved frames, or null to drop the
        // rest of the fragment at hand. Never blocks.
        virtual float* beginRecordBlock() = 0;
        // The block last handed out is full; its first frame was captured at this host time.
        virtual void recordBlockFilled(int64_t firstFrameNanos) = 0;
        // The stream failed or ended on its own after it was recording (source or server
        // gone). At most once per connect; never after disconnect().
        virtual void recordStreamEnded() = 0;

    protected:
        ~Client() = default;
    };

    // Creates the stream. Throws PlatformError when the server will not create it.
    RecordStream(Mainloop& loop, Client& client, const char* name, uint32_t sampleRate, uint8_t channels,
                 uint32_t blockFrames);
    ~RecordStream();  // disconnects; the client is not called again
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    struct ConnectFailure {
        bool refused;  // the server refused the request at once; otherwise it failed while connecting
        std::string reason;
    };
    // Connects to `source` with fragments of about `fragmentFrames` frames and waits until it
    // records. Once only.
    std::optional<ConnectFailure> connect(const std::string& source, uint32_t fragmentFrames);
    // Stops recording; a partial block is dropped.
    void disconnect();

    uint32_t blockFrames() const { return cutter_.blockFrames(); }
    void setBlockFrames(uint32_t frames) { cutter_.setBlockFrames(frames); }
    // Drops a partial block: the next block starts with the next fragment.
    void dropPartialBlock() { cutter_.reset(); }

private:
    static void onState(pa_stream* s, void* self);
    static void onRead(pa_stream* s, size_t nbytes, void* self);
    static void onOverflow(pa_stream* s, void* self);

    Mainloop& loop_;
    Client& client_;
    pa_stream* stream_ = nullptr;
    size_t frameBytes_;
    RecordTimeline timeline_;
    BlockCutter cutter_;
    bool recording_ = false;
};

}  // namespace orvo::pulse
