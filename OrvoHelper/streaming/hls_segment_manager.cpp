#include "streaming/hls_segment_manager.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <system_error>

#include "platform/app_support_directory.h"
#include "platform/platform_error.h"
#include "platform/thread_priority.h"
#include "streaming/stream_url.h"
#include "streaming/streaming_log.h"

namespace orvo {
namespace {

// Sample hand-off between the capture thread and the work thread: about a second of 10 ms audio
// blocks. Frames hold the capture's pixel buffers, so at most a few wait: enough to cover the
// opening of the next segment's encoder at a rotation (15-50 ms measured at 1080p), without
// starving the capture's pool.
constexpr size_t kWorkQueueSlots = 128;
constexpr int kMaxQueuedFrames = 2;
// The segment writer's frame queue (6) plus the frame being encoded and the one being copied.
constexpr size_t kFramePoolBuffers = 8;
// A closed segment still takes late samples until every kind it carried has reached the new one,
// or for this long of the new segment at most (a source that went quiet).
constexpr double kClosingGraceSeconds = 0.5;

constexpr const char* kFolderComponents[] = {"org.erb.Orvo", "HLS-Segments"};
constexpr const char* kWriterFailed = "Failed to start writer";

unsigned kindBit(SampleKind kind) { return 1u << unsigned(kind); }

int statusNumber(MovieWriter::Status s) { return int(s); }

// Whether an audio block timed before `time` reaches past it.
bool reachesPast(const SampleBuffer& sample, CMTime time) {
    const auto& desc = sample.audioDescription();
    if (!sample.audioBlock() || !desc || desc->sampleRate <= 0) return false;
    double end = sample.presentationTime().seconds() + double(sample.audioBlock()->frames()) / desc->sampleRate;
    return end > time.seconds();
}

}  // namespace

HLSSegmentManager::HLSSegmentManager(std::string uploadURL, double segmentDuration, StreamingDiagnostics diagnostics)
    : HLSSegmentManager(std::move(uploadURL), segmentDuration, std::move(diagnostics), Options{}) {}

HLSSegmentManager::HLSSegmentManager(std::string uploadURL, double segmentDuration, StreamingDiagnostics diagnostics,
                                     Options options)
    : segmentDuration_(segmentDuration),
      uploadURL_(std::move(uploadURL)),
      diagnostics_(std::move(diagnostics)),
      options_(options),
      workQueue_(kWorkQueueSlots),
      playlistUploads_("hls.playlist", options.uploadStallSeconds, options.playlistDrainSeconds) {
    workThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "hls.work.queue");
        lowerCurrentThreadPriority(kStreamingThreadNice);
        workLoop();
    });
    finalizeThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "hls.finalize");
        lowerCurrentThreadPriority(kStreamingThreadNice);
        finalizeLoop();
    });
    prepareThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "hls.prepare");
        lowerCurrentThreadPriority(kStreamingThreadNice);
        prepareLoop();
    });
}

HLSSegmentManager::~HLSSegmentManager() {
    bool stopped;
    {
        MutexLock lock(stopMutex_);
        stopped = stopped_;
        stopped_ = true;
    }
    if (!stopped) {
        // Released without stop: nothing more is finished or published.
        abandon();
        workQueue_.abort();
    }
    if (workThread_.joinable()) workThread_.join();
    {
        MutexLock guard(segmentLock_);
        stopping_ = true;
        if (closing_ && closing_->writer) closing_->writer->cancelWriting();
        if (current_.writer) current_.writer->cancelWriting();
        if (prepared_) discard(*prepared_);
    }
    endPreparation();
    {
        MutexLock lock(finalizeMutex_);
        if (!stopped) {
            for (auto& s : toFinalize_)
                if (s.writer) s.writer->cancelWriting();
            toFinalize_.clear();
        }
        finalizeClosing_ = true;
    }
    finalizeCv_.notify_all();
    if (finalizeThread_.joinable()) finalizeThread_.join();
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
    {
        MutexLock guard(segmentLock_);
        initSegmentCreated_ = true;
    }
    hlsLog().info("HLS: Ready to receive frames");
}

void HLSSegmentManager::processSampleBuffer(const SampleBuffer& sample, SampleKind kind) {
    const bool screen = kind == SampleKind::screen;
    if (options_.realTime && screen && queuedFrames_.load(std::memory_order_relaxed) >= kMaxQueuedFrames) {
        samplesDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const bool queued = workQueue_.push([&](WorkItem& slot) {
        slot.kind = kind;
        const AudioBlockRef& block = sample.audioBlock();
        if (!screen && block && sample.audioDescription()) {
            // The capture's audio blocks come from a small pool: copy, so the pool never runs dry
            // while samples wait here. The slot's block grows to the largest seen, then is reused.
            if (!slot.ownAudio || slot.ownAudio->channels() != block->channels() ||
                slot.ownAudio->capacityFrames() < block->frames())
                slot.ownAudio = std::make_shared<AudioBlock>(block->frames(), block->channels());
            std::memcpy(slot.ownAudio->data(), block->data(), block->frames() * block->channels() * sizeof(float));
            slot.ownAudio->setFrames(block->frames());
            slot.sample = SampleBuffer::audio(slot.ownAudio, *sample.audioDescription(), sample.presentationTime());
            slot.sample.setKind(kind);
        } else {
            slot.sample = sample;
        }
        if (screen) queuedFrames_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }, !options_.realTime);
    if (!queued) samplesDropped_.fetch_add(1, std::memory_order_relaxed);
}

void HLSSegmentManager::workLoop() {
    while (WorkItem* item = workQueue_.front()) {
        if (item->kind != SampleKind::screen) {
            processBufferSync(item->sample, item->kind);
        } else {
            std::optional<SampleBuffer> frame = takeFrame(item->sample);
            item->sample = SampleBuffer();  // the capture's buffer goes back to its pool here
            queuedFrames_.fetch_sub(1, std::memory_order_relaxed);
            if (frame) processBufferSync(*frame, SampleKind::screen);
            else samplesDropped_.fetch_add(1, std::memory_order_relaxed);
        }
        item->sample = SampleBuffer();
        workQueue_.pop();
    }
}

std::optional<SampleBuffer> HLSSegmentManager::takeFrame(const SampleBuffer& sample) {
    if (!sample.imageBuffer()) return sample;
    const PixelBuffer& image = *sample.imageBuffer();
    if (!framePool_ || framePool_->width() != image.width() || framePool_->height() != image.height())
        framePool_ = std::make_unique<PixelBufferPool>(image.width(), image.height(), kFramePoolBuffers);
    // No free buffer means the segment encoder is behind: its full queue would refuse the frame.
    PixelBufferRef own = framePool_->acquire();
    if (!own) return std::nullopt;
    const size_t rowBytes = size_t(image.width()) * 4;
    for (int y = 0; y < image.height(); ++y) std::memcpy(own->row(y), image.row(y), rowBytes);
    SampleBuffer copy = SampleBuffer::screenFrame(std::move(own), sample.presentationTime(), sample.duration(),
                                                  sample.frameStatus());
    return copy;
}

void HLSSegmentManager::processBufferSync(const SampleBuffer& sample, SampleKind kind) {
    MutexLock guard(segmentLock_);
    const bool screen = kind == SampleKind::screen;

    if (screen && !firstFrameReceived_) {
        const PixelBufferRef& image = sample.imageBuffer();
        if (!image) {
            diagnostics_.print("HLS DEBUG: Failed to get pixel buffer from first frame");
            return;
        }
        videoWidth_ = image->width();
        videoHeight_ = image->height();
        firstFrameReceived_ = true;
        diagnostics_.print("HLS DEBUG: First video frame received, dimensions: " + std::to_string(videoWidth_) + "x" +
                           std::to_string(videoHeight_));
        try {
            startNewSegment();
        } catch (const std::exception& e) {
            diagnostics_.print(std::string("HLS DEBUG: Failed to create first segment: ") + e.what());
            hlsLog().error(std::string("HLS: Failed to create first segment: ") + e.what());
            return;
        }
    }

    const CMTime time = sample.presentationTime();
    // A late sample, timed before the open segment began, belongs to the segment being closed.
    if (closing_ && current_.startTime && time.isNumeric() && time < *current_.startTime) {
        append(*closing_, sample, kind);
        // An audio block reaching into the open segment goes there too: the writer keeps only its
        // part from the segment's start on, so the new segment does not begin with silence.
        if (kind != SampleKind::screen && reachesPast(sample, *current_.startTime)) append(current_, sample, kind);
        return;
    }

    if (!current_.writer) {
        if (screen) {
            hlsLog().error("HLS: No segment writer available");
            diagnostics_.print("HLS DEBUG: No segment writer available");
        }
        return;
    }
    const MovieWriter::Status status = current_.writer->status();
    if (status != MovieWriter::Status::writing) {
        if (screen) {
            hlsLog().error("HLS: Writer not in writing state, status: " + std::to_string(statusNumber(status)));
            diagnostics_.print("HLS DEBUG: Writer not ready, status: " + std::to_string(statusNumber(status)));
            if (status == MovieWriter::Status::failed) printWriterError(*current_.writer, "HLS DEBUG: Writer");
        }
        return;
    }

    const bool pastBoundary =
        current_.startTime && time.seconds() - current_.startTime->seconds() >= segmentDuration_;
    // The next segment is nearly always made by now. If not, this waits for it rather than
    // stretching the current one: samples meanwhile wait in the work queue (or, when it is full,
    // are dropped), and the segment keeps its length.
    if (pastBoundary)
        while (preparation_ == Preparation::pending) preparedCv_.wait(segmentLock_);
    if (!current_.startTime) {
        startSession(current_, time);
    } else if (pastBoundary) {
        // The segment is complete: this sample opens the next one.
        rotate(time);
        if (!current_.writer || current_.writer->status() != MovieWriter::Status::writing) return;
        startSession(current_, time);
    }
    append(current_, sample, kind);
    if (closing_) maybeFinishClosing(time, kind);
}

void HLSSegmentManager::startSession(OpenSegment& s, CMTime time) {
    s.startTime = time;
    s.writer->startSession(time);
    const MovieWriter::Status status = s.writer->status();
    diagnostics_.print("HLS DEBUG: Writer status after startSession: " + std::to_string(statusNumber(status)));
    if (status == MovieWriter::Status::failed) {
        if (auto err = s.writer->error()) {
            diagnostics_.print("HLS DEBUG: Writer failed immediately after startSession");
            diagnostics_.print("HLS DEBUG: Error: " + *err);
            diagnostics_.print("HLS DEBUG: Error code: 0");
        }
    }
}

void HLSSegmentManager::append(OpenSegment& s, const SampleBuffer& sample, SampleKind kind) {
    // An input that is not ready skips the sample; offline, append itself waits for room.
    auto ready = [&](MovieWriterInput& input) { return !options_.realTime || input.isReadyForMoreMediaData(); };
    switch (kind) {
        case SampleKind::microphone:
            if (s.micInput && ready(*s.micInput)) s.micInput->append(sample);
            break;
        case SampleKind::audio:
            if (s.audioInput && ready(*s.audioInput)) s.audioInput->append(sample);
            break;
        case SampleKind::screen:
            if (s.pixelBufferAdaptor && sample.imageBuffer() && ready(s.pixelBufferAdaptor->input()))
                s.pixelBufferAdaptor->append(sample.imageBuffer(), sample.presentationTime());
            break;
    }
    s.kindsAppended |= kindBit(kind);
}

void HLSSegmentManager::rotate(CMTime) {
    // A segment shorter than the grace may still be closing: it has had its time.
    if (closing_) handToFinalizer(std::move(*closing_));
    closing_ = std::move(current_);
    current_ = OpenSegment{};
    closingKindsPast_ = 0;
    if (preparation_ == Preparation::ready && prepared_ && prepared_->segment &&
        prepared_->segment->index == segmentIndex_) {
        current_ = std::move(*prepared_);
        prepared_.reset();
        ++segmentIndex_;
        requestPreparation();
        return;
    }
    try {
        startNewSegment();  // made here only when making it ahead failed: this reports why
    } catch (const std::exception& e) {
        hlsLog().error(std::string("Failed to start new segment: ") + e.what());
        handToFinalizer(std::move(*closing_));
        closing_.reset();
    }
}

void HLSSegmentManager::maybeFinishClosing(CMTime time, SampleKind kind) {
    if (!current_.startTime || time < *current_.startTime) return;
    closingKindsPast_ |= kindBit(kind);
    const bool everyKindMovedOn = (closing_->kindsAppended & ~closingKindsPast_) == 0;
    const bool graceOver = time.seconds() - current_.startTime->seconds() >= kClosingGraceSeconds;
    if (everyKindMovedOn || graceOver) {
        handToFinalizer(std::move(*closing_));
        closing_.reset();
    }
}

void HLSSegmentManager::printWriterError(const MovieWriter& writer, const char* prefix) {
    if (auto err = writer.error()) {
        const std::string p = prefix;
        diagnostics_.print(p + " error: " + *err);
        diagnostics_.print(p + " error domain: MovieWriter");
        diagnostics_.print(p + " error code: 0");
        diagnostics_.print(p + " error description: " + *err);
    } else {
        diagnostics_.print("HLS DEBUG: Writer failed but no error information available");
    }
}

void HLSSegmentManager::startNewSegment() {
    current_ = OpenSegment{};
    buildSegment(current_, segmentIndex_, videoWidth_, videoHeight_);
    ++segmentIndex_;
    requestPreparation();
}

void HLSSegmentManager::requestPreparation() {
    if (stopping_) return;
    preparation_ = Preparation::pending;
    {
        MutexLock lock(prepareMutex_);
        prepareRequest_ = PrepareRequest{segmentIndex_, videoWidth_, videoHeight_};
    }
    prepareCv_.notify_all();
}

void HLSSegmentManager::prepareLoop() {
    for (;;) {
        PrepareRequest request;
        {
            MutexLock lock(prepareMutex_);
            while (!prepareClosing_ && !prepareRequest_) prepareCv_.wait(prepareMutex_);
            if (prepareClosing_) return;
            request = *prepareRequest_;
            prepareRequest_.reset();
        }
        prepareSegment(request.index, request.width, request.height);
    }
}

// Called once the work thread has ended: nothing requests a preparation any more.
void HLSSegmentManager::endPreparation() {
    {
        MutexLock lock(prepareMutex_);
        prepareClosing_ = true;
    }
    prepareCv_.notify_all();
    if (prepareThread_.joinable()) prepareThread_.join();
}

void HLSSegmentManager::prepareSegment(int64_t index, int64_t width, int64_t height) {
    OpenSegment next;
    bool built = true;
    try {
        buildSegment(next, index, width, height);
    } catch (const std::exception&) {
        built = false;  // the rotation makes it again and reports the error
    }
    {
        MutexLock guard(segmentLock_);
        if (built && !stopping_ && index == segmentIndex_) {
            prepared_ = std::move(next);
            preparation_ = Preparation::ready;
        } else if (index == segmentIndex_) {
            preparation_ = Preparation::failed;
        }
    }
    preparedCv_.notify_all();
    discard(next);
}

void HLSSegmentManager::discard(OpenSegment& s) {
    if (!s.writer) return;
    s.writer->cancelWriting();
    std::error_code ec;
    if (!s.path.empty()) std::filesystem::remove(s.path, ec);  // never got a sample
    s = OpenSegment{};
}

// Makes segment `index` in `out`, step by step, so a failure leaves in `out` what was made.
void HLSSegmentManager::buildSegment(OpenSegment& out, int64_t index, int64_t width, int64_t height) {
    namespace fs = std::filesystem;
    const std::string name = segmentFileName(index);

    fs::path folder = userApplicationSupportDirectory();  // throws the file system's error
    for (const char* c : kFolderComponents) folder /= c;
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) throw PlatformError("Cannot create \"" + folder.string() + "\": " + ec.message(), "NSCocoaErrorDomain",
                                    ec.value());
        diagnostics_.print("HLS DEBUG: Created HLS segments directory at " + folder.string());
    }
    const std::string path = (folder / name).string();
    if (fs::exists(path, ec)) {
        fs::remove(path, ec);  // a failure shows when the writer creates the file
        diagnostics_.print("HLS DEBUG: Removed existing segment at " + path);
    }
    diagnostics_.print("HLS DEBUG: Creating segment at " + path);

    std::shared_ptr<MovieWriter> writer;
    try {
        writer = createMovieWriter(path, MovieFileType::mpeg4);
    } catch (const std::exception& e) {
        diagnostics_.print(std::string("HLS DEBUG: Failed to create AVAssetWriter: ") + e.what());
        throw;
    }
    out = OpenSegment{};
    out.writer = writer;
    out.path = path;
    writer->setShouldOptimizeForNetworkUse(true);
    writer->setAudioTrackLimit(2);  // system audio, and the microphone track

    if (width < 1 || height < 1) throw PlatformError(kWriterFailed, "RecorderError");

    VideoSettings video;
    video.width = int(width);
    video.height = int(height);
    video.averageBitRate = 4000000;
    video.maxKeyFrameInterval = 0;  // the encoder's own
    video.profile = H264Profile::high;
    video.entropyMode = H264EntropyMode::cabac;
    out.videoInput = writer->makeVideoInput(video);
    if (out.videoInput) out.videoInput->setExpectsMediaDataInRealTime(options_.realTime);
    diagnostics_.print(std::string("HLS DEBUG: Created video input: ") + (out.videoInput ? "true" : "false"));

    if (out.videoInput)
        out.pixelBufferAdaptor = writer->makePixelBufferAdaptor(out.videoInput, video.width, video.height);
    diagnostics_.print("HLS DEBUG: Created pixel buffer adaptor");

    AudioSettings audio;  // AAC, 48 kHz, stereo
    out.audioInput = writer->makeAudioInput(audio);
    if (out.audioInput) out.audioInput->setExpectsMediaDataInRealTime(options_.realTime);
    diagnostics_.print(std::string("HLS DEBUG: Created audio input: ") + (out.audioInput ? "true" : "false"));
    // Only samples of kind microphone go here. The recorder mixes the microphone into the audio
    // samples and sends none of that kind, so this track stays empty (and the MP4 muxer leaves a
    // track without samples out of the file): no silence is made up for it, and the microphone is
    // not sent twice.
    out.micInput = writer->makeAudioInput(audio);
    if (out.micInput) out.micInput->setExpectsMediaDataInRealTime(options_.realTime);
    diagnostics_.print(std::string("HLS DEBUG: Created mic input: ") + (out.micInput ? "true" : "false"));

    const std::pair<std::shared_ptr<MovieWriterInput>&, const char*> inputs[] = {
        {out.videoInput, "video"}, {out.audioInput, "audio"}, {out.micInput, "mic"}};
    for (auto& [input, label] : inputs) {
        if (!input) continue;
        if (writer->canAddInput(*input)) writer->addInput(input);
        else diagnostics_.print(std::string("HLS DEBUG: Cannot add ") + label + " input to writer");
    }

    if (writer->startWriting()) {
        diagnostics_.print("HLS DEBUG: Segment writer started successfully");
        out.startTime.reset();
        out.segment = HLSSegment{index, path, segmentDuration_, false};
        return;
    }
    const auto err = writer->error();
    diagnostics_.print("HLS DEBUG: Failed to start writing");
    diagnostics_.print("HLS DEBUG: Writer status: " + std::to_string(statusNumber(writer->status())));
    diagnostics_.print("HLS DEBUG: Writer error: " + err.value_or("none"));
    diagnostics_.print(std::string("HLS DEBUG: Writer error domain: ") + (err ? "MovieWriter" : "none"));
    diagnostics_.print(std::string("HLS DEBUG: Writer error code: ") + (err ? "0" : "-1"));
    throw PlatformError(kWriterFailed, "RecorderError");
}

// ---- finalization

void HLSSegmentManager::handToFinalizer(OpenSegment segment) {
    {
        MutexLock lock(finalizeMutex_);
        toFinalize_.push_back(std::move(segment));
    }
    finalizeCv_.notify_all();
}

void HLSSegmentManager::finalizeLoop() {
    for (;;) {
        std::optional<OpenSegment> segment;
        {
            MutexLock lock(finalizeMutex_);
            while (!finalizeClosing_ && toFinalize_.empty()) finalizeCv_.wait(finalizeMutex_);
            if (toFinalize_.empty()) return;  // closing, nothing left
            segment = std::move(toFinalize_.front());
            toFinalize_.pop_front();
        }
        finalizeSegment(*segment);  // the writer goes with `segment`, off the work thread
    }
}

void HLSSegmentManager::finalizeSegment(OpenSegment& s) {
    if (!s.segment || !s.writer) return;
    const MovieWriter::Status status = s.writer->status();
    if (status != MovieWriter::Status::writing) {
        hlsLog().error("Cannot finalize segment: writer status is " + std::to_string(statusNumber(status)));
        return;
    }
    for (auto* input : {&s.videoInput, &s.audioInput, &s.micInput})
        if (*input) (*input)->markAsFinished();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    s.writer->finishWriting([done] { done->set_value(); });
    finished.wait();
    if (s.writer->status() == MovieWriter::Status::failed) {
        hlsLog().error("Segment finalization failed: " + s.writer->error().value_or("unknown error"));
        return;
    }
    {
        MutexLock guard(segmentsLock_);
        segments_.push_back(*s.segment);
    }
    uploadSegment(*s.segment);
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
    // The queue is joined before this manager goes, so the completion may hold it plainly.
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

void HLSSegmentManager::stop() {
    MutexLock stopLock(stopMutex_);
    if (stopped_) return;
    stopped_ = true;
    // Every sample handed over so far is handled first.
    workQueue_.close();
    if (workThread_.joinable()) workThread_.join();
    std::optional<OpenSegment> unused;
    {
        MutexLock guard(segmentLock_);
        stopping_ = true;
        if (closing_) handToFinalizer(std::move(*closing_));
        closing_.reset();
        if (current_.writer) handToFinalizer(std::move(current_));
        current_ = OpenSegment{};
        unused = std::move(prepared_);
        prepared_.reset();
    }
    if (unused) discard(*unused);
    endPreparation();
    {
        MutexLock lock(finalizeMutex_);
        finalizeClosing_ = true;
    }
    finalizeCv_.notify_all();
    finalizeThread_.join();
    uploadQueue_.waitForOperationsAddedSoFar();
}

void HLSSegmentManager::abandon() {
    uploadQueue_.cancelAllOperations();
    playlistUploads_.abortAll();
}

}  // namespace orvo
