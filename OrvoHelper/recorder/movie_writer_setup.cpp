// The movie writer of one recording: the file replaced, H.264 video with its BGRA adaptor, one
// AAC track. The file is written crash-safe
// and a writer failure is reported the moment it happens.
// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "platform/platform_error.h"
#include "protocol/errors.h"
#include "recorder/recording.h"
#include "protocol/parent_texts.h"

namespace orvo {

void Recording::setupWriter(int64_t width, int64_t height) {
    const std::string& path = *outputPath_;
    // The system calls would stop at a NUL and write to another, possibly existing, file.
    if (path.find('\0') != std::string::npos) {
        recorderLog().error("Output path refused: it contains a NUL character");
        throw RecorderError(RecorderErrorCode::invalidPath);
    }
    // Only a file is replaced: a directory, device, FIFO or socket at the path (or behind a link
    // there) is someone else's and is left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        struct stat target = st;
        if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) != 0) target = st;
        if (!S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode)) {
            const bool dir = S_ISDIR(target.st_mode);
            throw PlatformError("Could not replace " + path + ": " +
                                    (dir ? std::strerror(EISDIR) : "Not a regular file"),
                                "NSCocoaErrorDomain", dir ? EISDIR : EEXIST);
        }
        if (std::remove(path.c_str()) != 0)
            throw PlatformError("Could not remove the existing file at " + path + ": " + std::strerror(errno),
                                "NSCocoaErrorDomain", errno);
    }

    std::shared_ptr<MovieWriter> writer =
        services_.makeWriter(path, audioOnly_ ? MovieFileType::m4a : MovieFileType::mpeg4);
    std::shared_ptr<MovieWriterInput> videoInput;
    std::shared_ptr<PixelBufferAdaptor> adaptor;
    std::shared_ptr<MovieWriterInput> audioInput;
    try {
        writer->setShouldOptimizeForNetworkUse(true);
        // Playable at every moment, whatever ends the process; a plain file again after a finish.
        writer->setCrashSafe(true);
        // A still screen's picture is repeated up to the audio written, which the sample path times
        // 4/30 s later than the video (kAudioSyncOffset): its video track is on disk and lasts the
        // recording, not one frame.
        writer->setRepeatsLastFrame(CMTime::make(4, 30));
        // A writer that fails (disk full, I/O error, folder gone) says so at once: what it wrote
        // stays playable, nothing more is written, and "stop" still answers "stopped" with the path.
        ResponseSink& sink = services_.sink;
        writer->setFailureHandler([&sink](const std::string& cause) {
            sink.logLater(recorderLog(), LogLevel::error, "Movie writer failed: " + cause);
            sink.send(Response::errorResponse(parent::kRecordingFailedPrefix + cause));
        });
        if (!audioOnly_) {
            VideoSettings settings;
            settings.width = int(width);
            settings.height = int(height);
            videoInput = writer->makeVideoInput(settings);
            if (!videoInput) throw RecorderError(RecorderErrorCode::writerFailed);
            videoInput->setExpectsMediaDataInRealTime(true);
            adaptor = writer->makePixelBufferAdaptor(videoInput, int(width), int(height));
        }
        audioInput = writer->makeAudioInput(AudioSettings{});
        audioInput->setExpectsMediaDataInRealTime(true);

        if (videoInput) writer->addInput(videoInput);
        writer->addInput(audioInput);
        if (!writer->startWriting()) {
            if (auto err = writer->error()) recorderLog().error("Writer could not start: " + *err);
            throw RecorderError(RecorderErrorCode::writerFailed);
        }
    } catch (...) {
        writer->cancelWriting();
        throw;
    }

    // Handed to the lanes and the session start under their own locks. A shutdown may have ended
    // this session while it was being built: once the lanes are closed nothing would finish this
    // writer, so it is let go here.
    MutexLock video(videoLane_);
    MutexLock audio(audioLane_);
    MutexLock start(sessionStartLock_);
    if (videoClosed_) {
        writer->cancelWriting();
        return;
    }
    assetWriter_ = std::move(writer);
    videoInput_ = std::move(videoInput);
    pixelBufferAdaptor_ = std::move(adaptor);
    audioInput_ = std::move(audioInput);
}

}  // namespace orvo
