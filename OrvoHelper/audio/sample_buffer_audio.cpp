#include "audio/sample_buffer_audio.h"

namespace orvo {

AudioLevels analyzeSampleBuffer(AudioLevelAnalyzer& analyzer, const SampleBuffer& sample) {
    const AudioBlockRef& block = sample.audioBlock();
    if (!block || !block->data()) return analyzer.levels();
    return analyzer.analyzeBytes(block->data(), block->byteLength());
}

void mixIntoSystemAudio(RealtimeAudioMixer& mixer, AudioBlock& block, const AudioStreamDescription& format,
                        CMTime presentationTime, bool muteSystem) {
    if (block.frames() == 0) return;
    mixer.mix(block.data(), int64_t(block.frames()), int(format.channelsPerFrame), !format.isNonInterleaved(),
              presentationTime.seconds(), format.sampleRate, muteSystem);
}

}  // namespace orvo
