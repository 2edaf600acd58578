#pragma once
// The microphone: its engine and tap (converted to 48 kHz mono, measured and handed to the
// mixer), the reconnect sequence after a hardware configuration change, and the mixer itself.
// Owned by the recorder for the life of the process, not by one recording: "toggle-mic" may start
// capture with no recording running, and the mixer is kept (reset) between recordings.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "orvo/audio_level_analyzer.h"
#include "orvo/thread_annotations.h"
#include "platform/audio_services.h"
#include "platform/executor.h"
#include "protocol/response_sink.h"

namespace orvo {

class RealtimeAudioMixer;

class MicrophoneCapture : public std::enable_shared_from_this<MicrophoneCapture> {
public:
    using DeviceLister = std::function<std::vector<AudioDeviceInfo>()>;

    // `listInputs` lists the input devices as the parent sees them (the reconnect sequence names
    // the first). The services, sink and executor outlive this object.
    MicrophoneCapture(AudioDeviceServices& audio, ResponseSink& sink, Executor& executor, DeviceLister listInputs);
    // stop(true).
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Starts capture on the device (none: the default input) into the current mixer; without a
    // mixer it only checks the permission. Raises microphonePermissionDenied, MicError 1 or 2, or
    // the engine's start error. Command tasks and the reconnect sequence; blocks while the engine
    // starts.
    void setup(std::optional<uint32_t> targetDeviceID) ORVO_EXCLUDES(lock_);
    // Stops the engine; with cancelReconnect also ends a reconnect sequence and waits for it.
    // Command tasks and teardowns; blocks for the engine's stop.
    void stop(bool cancelReconnect) ORVO_EXCLUDES(lock_);
    bool isCapturing() const ORVO_EXCLUDES(lock_);

    // The tap's gate ("toggle-mic"); read on the engine thread for every block.
    bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }

    // The microphone's level, kept between recordings.
    AudioLevelAnalyzer& levels() { return analyzer_; }

    // The mixer the tap feeds and system audio is mixed with: made here only (prepareMixer),
    // borrowed by a recording and given back at its end (releaseMixer). Any thread; never blocks
    // for long.
    std::shared_ptr<RealtimeAudioMixer> mixer() const ORVO_EXCLUDES(lock_);
    // Makes the mixer when none is held; with `fresh`, a new one in place of the one held (a
    // recording that mixes both sources starts from nothing learnt before). Before setup().
    void prepareMixer(bool fresh) ORVO_EXCLUDES(lock_);
    // Resets the mixer; unless `keep`, lets go of it as well.
    void releaseMixer(bool keep) ORVO_EXCLUDES(lock_);

private:
    void handleConfigurationChange() ORVO_EXCLUDES(lock_);
    void reconnect(std::stop_token stop);
    void awaitReturn(std::stop_token stop);

    AudioDeviceServices& audio_;
    ResponseSink& sink_;
    Executor& executor_;
    DeviceLister listInputs_;
    std::atomic<bool> enabled_{true};
    AudioLevelAnalyzer analyzer_;

    mutable Mutex lock_;
    std::shared_ptr<AudioEngine> engine_ ORVO_GUARDED_BY(lock_);
    std::shared_ptr<AudioConverter> converter_ ORVO_GUARDED_BY(lock_);
    std::shared_ptr<Task> reconnectTask_ ORVO_GUARDED_BY(lock_);
    std::shared_ptr<RealtimeAudioMixer> mixer_ ORVO_GUARDED_BY(lock_);
};

}  // namespace orvo
