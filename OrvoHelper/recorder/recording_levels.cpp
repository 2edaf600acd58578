// The 0.1 s level report of system audio and microphone, for as long as the recording runs.
#include <chrono>

#include "audio/microphone_capture.h"
#include "recorder/recording.h"
#include "streaming/streaming_setup.h"
#include "protocol/parent_texts.h"

namespace orvo {

void Recording::startLevelMonitoring() {
    // The timer runs on the executor and is cancelled (and joined) by ~Recording at the latest,
    // so its handler may use this session without holding it.
    levelTimer_.start(Duration::zero(), std::chrono::milliseconds(100), [this] { sendLevels(); });
}

void Recording::stopLevelMonitoring() { levelTimer_.cancel(); }

void Recording::sendLevels() {
    AudioLevels system = services_.systemLevels.levels();
    AudioLevels mic = services_.microphone.levels().levels();
    Response r;
    r.type = parent::kLevel;
    r.rms = system.rms;
    r.peak = system.peak;
    r.micRms = mic.rms;
    r.micPeak = mic.peak;
    // With live streaming, the first streamer's status: mode ("websocket" for the WebSocket
    // streamer, else "hls"), its isConnected and bytesStreamed.
    streamersFrozen();  // the timer starts once the gate is open
    if (auto status = streamStatus(streamers_)) r.streamStatus = StreamStatus{status->mode, status->connected,
                                                                              status->bytesStreamed, {}, {}};
    services_.sink.send(r);
}

}  // namespace orvo
