#pragma once
// Where encoders hand their packets, and the receive loop both encoders share.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/media/ffmpeg_util.h"

namespace orvo::media {

// Receives each encoded packet (timestamps in the encoder's time base); an error stops encoding.
using PacketSink = std::function<std::optional<std::string>(AVPacket*)>;

// Hands every packet the encoder has ready to `sink`. A packet without a duration gets
// `defaultDuration` when that is positive. Errors read "<codecName> encoding failed: ...".
inline std::optional<std::string> drainPackets(AVCodecContext* ctx, AVPacket* packet, const char* codecName,
                                               int64_t defaultDuration, const PacketSink& sink) {
    for (;;) {
        int err = avcodec_receive_packet(ctx, packet);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return std::nullopt;
        if (err < 0) return std::string(codecName) + " encoding failed: " + avErrorText(err);
        if (packet->duration <= 0 && defaultDuration > 0) packet->duration = defaultDuration;
        auto sinkErr = sink(packet);
        av_packet_unref(packet);
        if (sinkErr) return sinkErr;
    }
}

}  // namespace orvo::media
