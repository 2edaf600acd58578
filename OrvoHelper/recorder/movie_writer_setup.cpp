// The movie writer of one recording: the file replaced, H.264 video with its BGRA adaptor, one
// AAC track, and a fresh mixer when both audio sources are wanted.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvo/realtime_audio_mixer.h"
#include "platform/log.h"
#include "platform/platform_error.h"
#include "recorder/screen_recorder.h"

namespace orvo {

std::shared_ptr<RealtimeAudioMixer> ScreenRecorder::makeMixer() {
    return std::make_shared<RealtimeAudioMixer>(48000.0, 48000, 0.05, true);
}

void ScreenRecorder::setupAssetWriter(const std::string& outputPath, int64_t width, int64_t height,
                                      bool withSystemAudio, bool withMic, bool onlyAudio) {
    struct stat st {};
    if (::lstat(outputPath.c_str(), &st) == 0 && std::remove(outputPath.c_str()) != 0)
        throw PlatformError("Could not remove the existing file at " + outputPath + ": " + std::strerror(errno),
                            "NSCocoaErrorDomain", errno);

    assetWriter = createMovieWriter(outputPath, onlyAudio ? MovieFileType::m4a : MovieFileType::mpeg4);
    assetWriter->setShouldOptimizeForNetworkUse(true);
    if (!onlyAudio) setupVideoInput(width, height);

    audioInput = assetWriter->makeAudioInput(AudioSettings{});
    audioInput->setExpectsMediaDataInRealTime(true);

    if (withSystemAudio && withMic) {
        auto mixer = makeMixer();
        std::lock_guard lock(sampleLock_);
        audioMixer = std::move(mixer);
    }

    if (videoInput) assetWriter->addInput(videoInput);
    assetWriter->addInput(audioInput);
    if (!assetWriter->startWriting()) {
        if (auto err = assetWriter->error()) recorderLog().error("Writer could not start: " + *err);
        throw RecorderError(RecorderErrorCode::writerFailed);
    }
}

void ScreenRecorder::setupVideoInput(int64_t width, int64_t height) {
    VideoSettings settings;
    settings.width = int(width);
    settings.height = int(height);
    videoInput = assetWriter->makeVideoInput(settings);
    if (!videoInput) throw RecorderError(RecorderErrorCode::writerFailed);
    videoInput->setExpectsMediaDataInRealTime(true);
    pixelBufferAdaptor = assetWriter->makePixelBufferAdaptor(videoInput, int(width), int(height));
}

}  // namespace orvo
