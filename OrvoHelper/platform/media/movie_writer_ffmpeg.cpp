// MovieWriter on FFmpeg: MP4 or M4A through libavformat, H.264 (libx264) and AAC (native).
#include <pthread.h>

#include <mutex>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/media/faststart_rewrite.h"
#include "platform/media/writer_inputs.h"
#include "platform/platform_error.h"
#include "platform/thread_reaper.h"

extern "C" {
#include <libavutil/log.h>
}

namespace orvo {
namespace {

using media::AudioWriterInput;
using media::VideoWriterInput;
using media::WriterInputBase;
using media::WriterShared;

class FfmpegMovieWriter final : public MovieWriter {
public:
    FfmpegMovieWriter(std::string path, MovieFileType type)
        : path_(std::move(path)), type_(type), shared_(std::make_shared<WriterShared>()) {}

    ~FfmpegMovieWriter() override {
        stopInputs();
        MutexLock lock(finisherMutex_);
        if (finisher_.joinable()) {
            // The last owner may let go inside the completion, on the finisher thread itself.
            if (finisher_.get_id() == std::this_thread::get_id()) joinLater(std::move(finisher_));
            else finisher_.join();
        }
        if (shared_->muxer) shared_->muxer->abandon();
    }

    void setShouldOptimizeForNetworkUse(bool on) override { fastStart_ = on; }
    void setAudioTrackLimit(int limit) override {
        MutexLock lock(lifecycleMutex_);
        audioTrackLimit_ = limit > 0 ? limit : 1;
    }
    void setCrashSafe(bool on) override {
        MutexLock lock(lifecycleMutex_);
        if (shared_->status.load() == Status::unknown) crashSafe_ = on;
    }
    void setFailureHandler(std::function<void(const std::string&)> handler) override {
        MutexLock lock(lifecycleMutex_);
        if (shared_->status.load() == Status::unknown) shared_->onFailure = std::move(handler);
    }
    void setRepeatsLastFrame(CMTime audioLead) override {
        MutexLock lock(lifecycleMutex_);
        if (shared_->status.load() == Status::unknown && audioLead.isNumeric() && audioLead.value >= 0)
            shared_->repeatLeadMicroseconds = av_rescale(audioLead.value, 1000000, audioLead.timescale);
    }

    std::shared_ptr<MovieWriterInput> makeVideoInput(const VideoSettings& settings) override {
        if (!media::VideoEncoder::validSettings(settings)) return nullptr;
        return std::make_shared<VideoWriterInput>(shared_, this, settings);
    }

    std::shared_ptr<MovieWriterInput> makeAudioInput(const AudioSettings& settings) override {
        if (!media::AudioEncoder::validSettings(settings)) return nullptr;
        return std::make_shared<AudioWriterInput>(shared_, this, settings);
    }

    std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(const std::shared_ptr<MovieWriterInput>& videoInput,
                                                               int width, int height) override {
        auto video = std::dynamic_pointer_cast<VideoWriterInput>(videoInput);
        if (!video || video->owner() != this || width <= 0 || height <= 0) return nullptr;
        return std::make_shared<media::BGRAPixelBufferAdaptor>(std::move(video));
    }

    bool canAddInput(const MovieWriterInput& input) const override {
        MutexLock lock(lifecycleMutex_);
        return canAddLocked(input);
    }

    void addInput(const std::shared_ptr<MovieWriterInput>& input) override {
        MutexLock lock(lifecycleMutex_);
        if (!input || !canAddLocked(*input)) throw PlatformError("The input cannot be added to this writer", "MovieWriter");
        auto base = std::static_pointer_cast<WriterInputBase>(input);
        base->added = true;
        inputs_.push_back(std::move(base));
    }

    bool startWriting() override {
        MutexLock lock(lifecycleMutex_);
        if (shared_->status.load() != Status::unknown) return false;
        if (inputs_.empty()) return failStart("The writer has no inputs");
        shared_->muxer = std::make_unique<media::Muxer>(path_, type_);
        for (auto& input : inputs_) {
            if (auto err = input->openEncoder(shared_->muxer->wantsGlobalHeader())) return failStart(*err);
            int index = shared_->muxer->addStream(input->codec());
            if (index < 0) return failStart("Cannot add a track to the file");
            input->setStreamIndex(index);
        }
        // Creating the file here, not at construction, is where the file system's error shows.
        const auto layout = crashSafe_ ? media::Muxer::Layout::fragmented : media::Muxer::Layout::plain;
        if (auto err = shared_->muxer->open(fastStart_, layout))
            return failStart("Cannot create \"" + path_ + "\": " + *err);
        shared_->status.store(Status::writing);
        for (auto& input : inputs_) input->startThread();
        return true;
    }

    void startSession(CMTime sourceTime) override {
        if (shared_->writing() && sourceTime.isNumeric()) shared_->startSession(sourceTime);
    }

    void finishWriting(std::function<void()> completion) override {
        {
            MutexLock lock(lifecycleMutex_);
            if (finishing_ && !finishDone_) {
                completions_.push_back(std::move(completion));
                return;
            }
            // Only a started writer has encoder threads and a file to finish (or, once failed, to close).
            Status s = shared_->status.load();
            bool started = shared_->muxer && (s == Status::writing || s == Status::failed);
            if (!finishDone_ && !cancelled_ && started) {
                completions_.push_back(std::move(completion));
                finishing_ = true;
                MutexLock finisherLock(finisherMutex_);
                finisher_ = std::thread([this] { runFinish(); });
                return;
            }
            if (s == Status::unknown) shared_->fail("Writing has not started");
        }
        if (completion) completion();
    }

    void cancelWriting() override {
        {
            MutexLock lock(lifecycleMutex_);
            Status s = shared_->status.load();
            // A finish still rewriting is "writing" until the new file is in place.
            if (s == Status::completed || cancelled_) return;
            cancelled_ = true;
            if (s == Status::writing || s == Status::unknown) shared_->status.store(Status::cancelled);
        }
        if (shared_->muxer) shared_->muxer->interrupt();
        stopInputs();
        {
            MutexLock lock(finisherMutex_);
            if (finisher_.joinable() && finisher_.get_id() != std::this_thread::get_id()) finisher_.join();
        }
        if (shared_->muxer) shared_->muxer->abandon();
    }

    Status status() const override { return shared_->status.load(); }
    std::optional<std::string> error() const override { return shared_->error(); }

private:
    bool canAddLocked(const MovieWriterInput& input) const ORVO_REQUIRES(lifecycleMutex_) {
        auto* base = dynamic_cast<const WriterInputBase*>(&input);
        if (!base || base->owner() != this || base->added || shared_->status.load() != Status::unknown) return false;
        if (type_ == MovieFileType::m4a && input.mediaType() == MediaType::video) return false;
        int sameKind = 0;
        for (auto& in : inputs_)
            if (in->mediaType() == input.mediaType()) ++sameKind;
        // One video track; audio tracks up to the limit.
        return sameKind < (input.mediaType() == MediaType::audio ? audioTrackLimit_ : 1);
    }

    bool failStart(const std::string& message) {
        for (auto& input : inputs_) input->closeEncoder();
        shared_->fail(message);
        return false;
    }

    // Aborts every encoder thread and waits for it. Safe to repeat.
    void stopInputs() {
        for (auto& input : inputs_) input->abort();
        for (auto& input : inputs_) input->join();
    }

    void runFinish() {
        pthread_setname_np(pthread_self(), "writer.finish");
        for (auto& input : inputs_) input->markAsFinished();
        for (auto& input : inputs_) input->join();  // each drains its queue and flushes its encoder
        if (shared_->writing()) {
            if (auto err = shared_->muxer->finish()) {
                shared_->fail(*err);
            } else {
                if (crashSafe_) rewritePlain();
                Status s = Status::writing;
                shared_->status.compare_exchange_strong(s, Status::completed);
            }
        } else {
            shared_->muxer->abandon();
        }
        std::vector<std::function<void()>> completions;
        {
            MutexLock lock(lifecycleMutex_);
            completions.swap(completions_);
            finishDone_ = true;
        }
        // A completion may release the writer; nothing below touches it.
        for (auto& completion : completions)
            if (completion) completion();
    }

    // The finished fragmented file becomes a plain one. Should that fail (or a cancel end it),
    // the fragmented file stays: complete and playable, only not laid out for streaming.
    void rewritePlain() {
        media::Muxer& muxer = *shared_->muxer;
        auto err = media::rewriteWithIndexInFront(path_, type_, muxer.packetsWritten(),
                                                  [&muxer] { return muxer.interrupted(); });
        // The media layer's diagnostics go where FFmpeg's own do.
        if (err) av_log(nullptr, AV_LOG_ERROR, "The movie stays fragmented: %s\n", err->c_str());
    }

    const std::string path_;
    const MovieFileType type_;
    bool fastStart_ = false;  // set before writing starts
    std::shared_ptr<WriterShared> shared_;

    mutable Mutex lifecycleMutex_;
    int audioTrackLimit_ ORVO_GUARDED_BY(lifecycleMutex_) = 1;
    // Set under lifecycleMutex_ before writing starts; read without it by the finisher after.
    bool crashSafe_ = false;
    // Added under lifecycleMutex_ before writing starts, fixed from then on: the encoder, finisher
    // and cancelling threads read it without the lock.
    std::vector<std::shared_ptr<WriterInputBase>> inputs_;
    std::vector<std::function<void()>> completions_ ORVO_GUARDED_BY(lifecycleMutex_);
    bool finishing_ ORVO_GUARDED_BY(lifecycleMutex_) = false;
    bool finishDone_ ORVO_GUARDED_BY(lifecycleMutex_) = false;
    bool cancelled_ ORVO_GUARDED_BY(lifecycleMutex_) = false;

    Mutex finisherMutex_;  // one thread joins the finisher
    std::thread finisher_ ORVO_GUARDED_BY(finisherMutex_);
};

}  // namespace

std::shared_ptr<MovieWriter> createMovieWriter(const std::string& path, MovieFileType type) {
    if (path.empty()) throw PlatformError("No output file path", "MovieWriter");
    // FFmpeg's informational lines (x264's statistics at every stop) would interleave with the
    // helper's own log on standard error; warnings and errors still come through. A level set
    // on purpose elsewhere is left alone.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_WARNING);
    });
    return std::make_shared<FfmpegMovieWriter>(path, type);
}

}  // namespace orvo
