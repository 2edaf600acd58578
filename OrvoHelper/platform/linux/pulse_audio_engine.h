#pragma once
// The microphone engine on PulseAudio: a record stream on one source (the default one unless a
// device was chosen) in the source's own rate and channel count as float, cut into tap blocks
// on the engine's mainloop thread ("orvo.mic").
#include <memory>

#include "platform/audio_services.h"
#include "platform/executor.h"

namespace orvo::pulse {

// The configuration-change observer runs as a task on `executor`, which outlives the engine.
std::unique_ptr<AudioEngine> makePulseAudioEngine(Executor& executor);

}  // namespace orvo::pulse
