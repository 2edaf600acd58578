#pragma once
// The audio module's raw-float operations applied to sample buffers and blocks.
#include "orvo/audio_level_analyzer.h"
#include "orvo/realtime_audio_mixer.h"
#include "platform/sample_buffer.h"

namespace orvo {

// Levels over every float of the block, all channels together.
AudioLevels analyzeSampleBuffer(AudioLevelAnalyzer& analyzer, const SampleBuffer& sample);
// Adds the delayed microphone into `block` (laid out as described) whose first frame was
// captured at `presentationTime`.
void mixIntoSystemAudio(RealtimeAudioMixer& mixer, AudioBlock& block, const AudioStreamDescription& format,
                        CMTime presentationTime, bool muteSystem);

}  // namespace orvo
