#pragma once
// Per stream, the last packet, held until the next one gives its true length (the step between
// their decode times). Capture times are irregular: a packet written with the encoder's nominal
// length would overlap the next (across a fragment's end, too), and a stream copy of fragments
// gets no length for a track's last packet. Used by the muxer and by the stop-time rewrite.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/media/ffmpeg_util.h"

namespace orvo::media {

class PacketHold {
public:
    // Allocates the packets for `streams` streams; false when out of memory.
    bool reset(size_t streams) {
        held_.clear();
        ready_.clear();
        lastDuration_.assign(streams, 0);
        for (size_t i = 0; i < streams; ++i) {
            held_.emplace_back(av_packet_alloc());
            ready_.emplace_back(av_packet_alloc());
            if (!held_.back() || !ready_.back()) return false;
        }
        return true;
    }

    // Holds `packet` (its data taken) in place of its stream's held packet, which is returned with
    // its length set, to be written now; null when the stream held none. The returned packet is
    // valid until the next call for its stream.
    AVPacket* exchange(AVPacket* packet) {
        const size_t i = size_t(packet->stream_index);
        AVPacket* held = held_[i].get();
        AVPacket* ready = nullptr;
        if (held->data) {
            if (packet->dts != AV_NOPTS_VALUE && held->dts != AV_NOPTS_VALUE && packet->dts > held->dts)
                held->duration = packet->dts - held->dts;
            if (held->duration > 0) lastDuration_[i] = held->duration;
            ready = ready_[i].get();
            av_packet_unref(ready);
            av_packet_move_ref(ready, held);
        }
        av_packet_move_ref(held, packet);
        return ready;
    }

    // The stream's last packet, to be written at the end; null when there is none. Without a length
    // of its own it takes the one before it, or else `fallback` (a track of one packet).
    AVPacket* last(size_t stream, int64_t fallback = 0) {
        AVPacket* p = held_[stream].get();
        if (!p->data) return nullptr;
        if (p->duration <= 0) p->duration = lastDuration_[stream] > 0 ? lastDuration_[stream] : fallback;
        return p;
    }

    size_t streams() const { return held_.size(); }

    void clear() {
        for (PacketPtr& p : held_) av_packet_unref(p.get());
        for (PacketPtr& p : ready_) av_packet_unref(p.get());
    }

private:
    std::vector<PacketPtr> held_;
    std::vector<PacketPtr> ready_;
    std::vector<int64_t> lastDuration_;
};

}  // namespace orvo::media
