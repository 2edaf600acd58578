#include "audio/sample_buffer_audio.h"

namespace orvo {

AudioLevels analyzeSampleBuffer(AudioLevelAnalyzer& analyzer, const SampleBuffer& sample) {
    const AudioBlockRef& block = sample.audioBlock();
    if (!block || !block->data()) return analyzer.levels();
    return analyzer.analyzeBytes(block->data(), block->byteLength());
}

void mixIntoSystemAudio(RealtimeAudioMixer& mixer, const SampleBuffer& sample, bool muteSystem) {
    const AudioBlockRef& block = sample.audioBlock();
    const auto& asbd = sample.audioDescription();
    if (!block || !asbd || block->frames() == 0) return;
    mixer.mix(block->data(), int64_t(block->frames()), int(asbd->channelsPerFrame), !asbd->isNonInterleaved(),
              sample.presentationTime().seconds(), asbd->sampleRate, muteSystem);
}

}  // namespace orvo
