#include "streaming/hls_segment_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/app_support_directory.h"
#include "streaming/stream_url.h"
#include "streaming/streaming_log.h"

namespace orvo {
namespace {

constexpr const char* kFolderComponents[] = {"org.erb.Orvo", "HLS-Segments"};
constexpr const char* kWriterFailed = "Failed to start writer";
// A still screen sends no frames: once the audio is this far past a cut without a picture, the
// last picture is encoded again at the cut, so every segment keeps its length and its key frame.
constexpr double kStillScreenSlack = 0.25;
constexpr auto kStillScreenCheck = std::chrono::milliseconds(100);
constexpr int kAudioRate = 48000;
// Pictures closer than this are not both encoded: players that assume a constant rate would give
// them one time. Below the capture's 1/30 s, with room for its jitter.
constexpr double kMinFrameGap = 0.025;
// The segment encoder's x264 preset and threads, measured at 1080p on two shared cores:
// "superfast" halves veryfast's CPU (no lookahead or macroblock tree); two threads instead of
// x264's three and no B-frames hold about 150 MB fewer frames in flight. Without B-frames the
// pictures also leave in presentation order, so each file's video ends exactly at its cut.
constexpr const char* kSegmentPreset = "superfast";
constexpr int kSegmentThreads = 2;

// Samples from `start` to `t` at the audio rate, rounded.
int64_t samplesSince(CMTime t, CMTime start) {
    const CMTime rel = t - start;
    if (!rel.isNumeric() || rel.timescale <= 0) return 0;
    return int64_t(std::llround(double(rel.value) * kAudioRate / rel.timescale));
}

}  // namespace

HLSSegmentManager::HLSSegmentManager(Executor& executor, std::string uploadURL, double segmentDuration,
                                     StreamingDiagnostics diagnostics)
    : HLSSegmentManager(executor, std::move(uploadURL), segmentDuration, std::move(diagnostics), Options{}) {}

HLSSegmentManager::HLSSegmentManager(Executor& executor, std::string uploadURL, double segmentDuration,
                                     StreamingDiagnostics diagnostics, Options options)
    : segmentDuration_(segmentDuration),
      uploadURL_(std::move(uploadURL)),
      diagnostics_(std::move(diagnostics)),
      options_(options),
      playlistUploads_("hls.playlist", options.uploadStallSeconds, options.playlistDrainSeconds),
      uploadQueue_(executor, 3) {
    // The recording's encoder comes first; the segment encoder's threads inherit the lower
    // priority.
    videoThread_.start("hls.video", [this] { videoLoop(); }, kStreamingThreadNice);
    // Not lowered: audio encoding is cheap, and a starved audio thread is what loses audio.
    audioThread_.start("hls.audio", [this] { audioLoop(); });
}

HLSSegmentManager::~HLSSegmentManager() {
    bool stopped;
    {
        MutexLock lock(stopMutex_);
        stopped = stopped_;
        stopped_ = true;
    }
    if (!stopped) abandon();  // released without stop: nothing more is finished or published
    {
        MutexLock lock(stopMutex_);
        if (!threadsEnded_) {
            threadsEnded_ = true;
            endThreads(false);
        }
    }
    writer_.cancel();
    // The upload queue and the playlist uploads end with their members.
}

std::string HLSSegmentManager::segmentsDirectory() {
    std::filesystem::path dir = userApplicationSupportDirectory();
    for (const char* c : kFolderComponents) dir /= c;
    return dir.string();
}

void HLSSegmentManager::start() {
    hlsLog().info("HLS: Starting HLS segment manager for URL: " + uploadURL_);
    diagnostics_.print("HLS DEBUG: Waiting for first frame to determine video dimensions");
    hlsLog().info("HLS: Ready to receive frames");
}

// ---- the capture side: copies or references only

void HLSSegmentManager::processSampleBuffer(const SampleBuffer& sample, SampleKind kind) {
    if (kind == SampleKind::screen) {
        const PixelBufferRef& image = sample.imageBuffer();
        if (!started_.load(std::memory_order_acquire)) {
            if (!image) {
                {
                    MutexLock lock(videoMutex_);
                    ++missingImages_;  // reported by the video thread; the next frame tries again
                }
                videoCv_.notify_all();
                return;
            }
            startTime_ = sample.presentationTime();
            started_.store(true, std::memory_order_release);
        }
        if (!image) return;
        {
            MutexLock lock(videoMutex_);
            if (!options_.realTime)
                while (pendingImage_ && !videoClosing_) videoCv_.wait(videoMutex_);
            if (videoClosing_) return;
            if (pendingImage_) {
                // The encoder is behind: the newest frame wins.
                framesDropped_.fetch_add(1, std::memory_order_relaxed);
                segmentFramesDropped_.fetch_add(1, std::memory_order_relaxed);
            }
            pendingImage_ = image;
            pendingTime_ = sample.presentationTime();
        }
        videoCv_.notify_all();
        return;
    }
    // The recorder mixes the microphone into the system audio and sends no sample of the
    // microphone kind; such a sample would have no track here.
    if (kind != SampleKind::audio || !started_.load(std::memory_order_acquire)) return;
    const AudioBlockRef& block = sample.audioBlock();
    const auto& desc = sample.audioDescription();
    if (!block || !desc || desc->sampleRate != kAudioRate || block->frames() == 0) return;
    const bool queued = audioQueue_.push(
        [&](AudioSlot& slot) {
            const size_t count = block->frames() * block->channels();
            if (slot.samples.size() < count) slot.samples.resize(count);  // grows once to the largest block
            std::memcpy(slot.samples.data(), block->data(), count * sizeof(float));
            slot.frames = block->frames();
            slot.channels = block->channels();
            slot.planar = desc->isNonInterleaved();
            slot.time = sample.presentationTime();
            return true;
        },
        !options_.realTime);
    if (!queued) {
        audioDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const size_t depth = audioQueued_.fetch_add(1, std::memory_order_relaxed) + 1;
    size_t high = audioHighWater_.load(std::memory_order_relaxed);
    while (depth > high && !audioHighWater_.compare_exchange_weak(high, depth, std::memory_order_relaxed)) {
    }
}

// ---- video

void HLSSegmentManager::videoLoop() {
    bool reportedBroken = false;
    double lastSeconds = -1;  // of the last picture encoded
    for (;;) {
        PixelBufferRef image;
        CMTime time;
        int missing = 0;
        bool closing = false;
        {
            MutexLock lock(videoMutex_);
            if (!pendingImage_ && !videoClosing_ && missingImages_ == 0)
                videoCv_.wait_for(videoMutex_, kStillScreenCheck);
            if (videoAbort_) return;
            missing = std::exchange(missingImages_, 0);
            image = std::move(pendingImage_);
            pendingImage_.reset();
            time = pendingTime_;
            closing = videoClosing_;
        }
        videoCv_.notify_all();  // an offline producer waits for the mailbox to empty
        for (int i = 0; i < missing; ++i) diagnostics_.print("HLS DEBUG: Failed to get pixel buffer from first frame");

        WriterState state;
        {
            MutexLock lock(writerMutex_);
            state = writerState_;
        }
        if (!image) {
            if (closing) return;
            // A still screen: the audio went past a cut and no picture came.
            if (state == WriterState::open && writer_.hasPicture() &&
                audioReached_.load() >= writer_.nextCut() + kStillScreenSlack &&
                writer_.nextCut() >= lastSeconds + kMinFrameGap) {
                const double cut = writer_.nextCut();
                announceSegment(writer_.cutsMade() + 1);
                if (auto err = writer_.repeatAtCut(cut)) hlsLog().error("HLS: " + *err);
                lastSeconds = cut;
            }
            continue;
        }
        if (state == WriterState::waiting) state = openWriter(image->width(), image->height()) ? WriterState::open
                                                                                               : WriterState::failed;
        if (state != WriterState::open) {
            if (!reportedBroken) {
                hlsLog().error("HLS: No segment writer available");
                diagnostics_.print("HLS DEBUG: No segment writer available");
                reportedBroken = true;
            }
            continue;
        }
        const double seconds = (time - startTime_).seconds();
        if (!(seconds >= lastSeconds + kMinFrameGap)) continue;  // overtaken by a repeated picture
        std::optional<std::string> err;
        // The frames right at a boundary were dropped (the encoder was behind): the last picture
        // is encoded again at the boundary itself, so the cut, and every segment's length, stay
        // exact.
        while (!err && writer_.hasPicture() && seconds >= writer_.nextCut() + kMinFrameGap) {
            const double cut = writer_.nextCut();
            announceSegment(writer_.cutsMade() + 1);
            err = writer_.repeatAtCut(cut);
            lastSeconds = cut;
        }
        if (!err && !(seconds >= lastSeconds + kMinFrameGap)) continue;
        lastSeconds = seconds;
        if (!err) err = writer_.takePicture(*image);
        image.reset();  // back to the capture's pool before the encode
        if (!err) {
            if (seconds >= writer_.nextCut()) announceSegment(writer_.cutsMade() + 1);
            err = writer_.encodeVideo(seconds);
        }
        if (err) {
            hlsLog().error("HLS: " + *err);
            MutexLock lock(writerMutex_);
            writerState_ = WriterState::failed;
            writerCv_.notify_all();
        }
    }
}

bool HLSSegmentManager::openWriter(int width, int height) {
    namespace fs = std::filesystem;
    diagnostics_.print("HLS DEBUG: First video frame received, dimensions: " + std::to_string(width) + "x" +
                       std::to_string(height));
    auto fail = [&](const std::string& why) {
        diagnostics_.print("HLS DEBUG: Failed to create first segment: " + why);
        hlsLog().error("HLS: Failed to create first segment: " + why);
        MutexLock lock(writerMutex_);
        writerState_ = WriterState::failed;
        writerCv_.notify_all();
        return false;
    };
    fs::path folder;
    try {
        folder = userApplicationSupportDirectory();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    for (const char* c : kFolderComponents) folder /= c;
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) return fail("Cannot create \"" + folder.string() + "\": " + ec.message());
        diagnostics_.print("HLS DEBUG: Created HLS segments directory at " + folder.string());
    }
    announceSegment(0);
    if (width < 1 || height < 1) return fail(kWriterFailed);

    media::SegmentedWriter::Config config;
    config.pathPattern = (folder / "segment_%05d.mp4").string();
    config.segmentSeconds = segmentDuration_;
    config.video.width = width;
    config.video.height = height;
    config.video.averageBitRate = 4000000;
    // Key frames only where the cuts force them: a limit of two segments' frames never comes
    // first (FFmpeg's default of 12 spent a key frame's bits every 0.4 s).
    config.video.maxKeyFrameInterval = int(std::clamp(std::ceil(2 * segmentDuration_ * 30), 1.0, 3000.0));
    // Chosen by measurement on two cores: see kSegmentPreset.
    config.videoTuning.preset = kSegmentPreset;
    config.videoTuning.threads = kSegmentThreads;
    config.video.profile = H264Profile::high;
    config.video.entropyMode = H264EntropyMode::cabac;
    if (auto err = writer_.open(config, [this](int64_t index, const std::string& path) { segmentFinished(index, path); }))
        return fail(*err);
    diagnostics_.print("HLS DEBUG: Segment writer started successfully");
    MutexLock lock(writerMutex_);
    writerState_ = WriterState::open;
    writerCv_.notify_all();
    return true;
}

void HLSSegmentManager::announceSegment(int64_t index) {
    if (index > 0) {
        if (int64_t dropped = segmentFramesDropped_.exchange(0); dropped > 0)
            hlsLog().info("HLS: " + std::to_string(dropped) + " frames dropped from " + segmentFileName(index - 1) +
                          " (the segment encoder was behind)");
    }
    namespace fs = std::filesystem;
    const std::string path = segmentsDirectory() + "/" + segmentFileName(index);
    std::error_code ec;
    if (fs::exists(path, ec)) {
        fs::remove(path, ec);  // a failure shows when the muxer creates the file
        diagnostics_.print("HLS DEBUG: Removed existing segment at " + path);
    }
    diagnostics_.print("HLS DEBUG: Creating segment at " + path);
}

// ---- audio

void HLSSegmentManager::audioLoop() {
    while (AudioSlot* slot = audioQueue_.front()) {
        audioQueued_.fetch_sub(1, std::memory_order_relaxed);
        WriterState state;
        {
            MutexLock lock(writerMutex_);
            // The first frame is in the video thread's hands: its writer is open in a moment.
            while (writerState_ == WriterState::waiting) writerCv_.wait(writerMutex_);
            state = writerState_;
        }
        if (state == WriterState::open) {
            const int64_t position = samplesSince(slot->time, startTime_);
            if (auto err = writer_.encodeAudio(slot->samples.data(), slot->frames, slot->channels, slot->planar,
                                               position)) {
                hlsLog().error("HLS: " + *err);
            }
            audioReached_.store(double(position + int64_t(slot->frames)) / kAudioRate);
        }
        audioQueue_.pop();
    }
}

// ---- finished segments

void HLSSegmentManager::segmentFinished(int64_t index, const std::string& path) {
    const HLSSegment segment{index, path, segmentDuration_, false};
    {
        MutexLock guard(segmentsLock_);
        segments_.push_back(segment);
    }
    uploadSegment(segment);
    uploadManifest(generateManifest());
}

std::vector<HLSSegment> HLSSegmentManager::segments() const {
    MutexLock guard(segmentsLock_);
    return segments_;
}

std::string HLSSegmentManager::generateManifest() const {
    MutexLock guard(segmentsLock_);
    return orvo::generateManifest(segments_, segmentDuration_);
}

void HLSSegmentManager::uploadSegment(const HLSSegment& segment) {
    // The queue waits for running operations before this manager goes, so the completion may
    // hold it plainly.
    uploadQueue_.addOperation(std::make_shared<SegmentUploadOperation>(
        segment, uploadURL_, [this](int64_t size) { bytesStreamed_.fetch_add(size, std::memory_order_relaxed); },
        options_.uploadStallSeconds));
}

void HLSSegmentManager::uploadManifest(const std::string& text) {
    const std::string url = uploadURL_ + "/playlist.m3u8";
    if (!parseStreamURL(url)) return;
    playlistUploads_.put(url, text, {"Content-Type: application/x-mpegURL"});
}

// ---- stop

// Called with stopMutex_ held. `drain`: every sample handed over is encoded first.
void HLSSegmentManager::endThreads(bool drain) {
    {
        MutexLock lock(videoMutex_);
        videoClosing_ = true;
        videoAbort_ = !drain;
        if (!drain) pendingImage_.reset();
    }
    videoCv_.notify_all();
    videoThread_.stop();
    {
        MutexLock lock(writerMutex_);
        if (writerState_ == WriterState::waiting) writerState_ = WriterState::failed;  // no frame ever came
        writerCv_.notify_all();
    }
    if (drain) audioQueue_.close();
    else audioQueue_.abort();
    audioThread_.stop();
}

void HLSSegmentManager::stop() {
    MutexLock stopLock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    threadsEnded_ = true;
    endThreads(true);
    bool open;
    {
        MutexLock lock(writerMutex_);
        open = writerState_ == WriterState::open;
    }
    if (!open) return;
    if (int64_t dropped = segmentFramesDropped_.exchange(0); dropped > 0)
        hlsLog().info("HLS: " + std::to_string(dropped) + " frames dropped from the last segment");
    // The last segment is completed and handed to the uploads from here.
    if (auto err = writer_.finish()) hlsLog().error("Segment finalization failed: " + *err);
    hlsLog().info("HLS: " + std::to_string(framesDropped_.load()) + " frames dropped in all; audio queue peak " +
                  std::to_string(audioHighWater_.load()) + " of " + std::to_string(kAudioQueueBlocks) + " blocks, " +
                  std::to_string(audioDropped_.load()) + " lost");
}

void HLSSegmentManager::awaitDelivery(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    hlsLog().info("HLS: " + std::to_string(segments().size()) + " segments finished; waiting at most " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
                  " ms for their uploads");
    const bool segmentsDone = uploadQueue_.waitForOperationsAddedSoFar(deadline);
    const bool playlistDone = playlistUploads_.waitIdle(deadline);
    if (!segmentsDone) {
        // Each cancelled upload logs itself; they end within a poll interval.
        uploadQueue_.cancelAllOperations();
        uploadQueue_.waitForOperationsAddedSoFar(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    if (!playlistDone) {
        hlsLog().error("HLS: Playlist upload cancelled at stop");
        playlistUploads_.abortAll();
    }
}

void HLSSegmentManager::abandon() {
    uploadQueue_.cancelAllOperations();
    playlistUploads_.abortAll();
}

}  // namespace orvo
