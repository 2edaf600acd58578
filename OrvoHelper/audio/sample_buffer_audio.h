#pragma once
// The audio module's raw-float operations applied to a sample buffer's data in place.
#include "orvo/audio_level_analyzer.h"
#include "orvo/realtime_audio_mixer.h"
#include "platform/sample_buffer.h"

namespace orvo {

// Levels over every float of the block, all channels together.
AudioLevels analyzeSampleBuffer(AudioLevelAnalyzer& analyzer, const SampleBuffer& sample);
// Adds the delayed microphone into the block (its layout as described) at its presentation time.
void mixIntoSystemAudio(RealtimeAudioMixer& mixer, const SampleBuffer& sample, bool muteSystem);

}  // namespace orvo
