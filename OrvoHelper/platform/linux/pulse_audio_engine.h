#pragma once
// The microphone engine on PulseAudio: a record stream on one source (the default one unless a
// device was chosen) in the source's own rate and channel count as float, cut into tap blocks
// on the engine's mainloop thread ("orvo.mic").
#include <memory>

#include "platform/audio_services.h"

namespace orvo::pulse {

std::unique_ptr<AudioEngine> makePulseAudioEngine();

}  // namespace orvo::pulse
