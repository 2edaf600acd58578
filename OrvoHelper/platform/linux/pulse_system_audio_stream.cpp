#include "platform/linux/pulse_system_audio_stream.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "platform/host_clock.h"
#include "platform/log.h"
#include "platform/platform_error.h"

namespace orvo::pulse {
namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(500);

}  // namespace

SystemAudioStream::SystemAudioStream(uint32_t sampleRate, uint32_t channels, Deliver deliver, Failed failed,
                                     Resumed resumed)
    : rate_(sampleRate),
      channels_(channels),
      deliver_(std::move(deliver)),
      failed_(std::move(failed)),
      resumed_(std::move(resumed)),
      asbd_(AudioStreamDescription::float32(sampleRate, channels, true)),
      pool_(kBlockFrames, channels, 64) {}

SystemAudioStream::~SystemAudioStream() { stop(); }

void SystemAudioStream::start() {
    if (stream_) return;
    if (rate_ == 0 || channels_ == 0 || channels_ > PA_CHANNELS_MAX)
        throw PlatformError("Unsupported system audio format", "PulseAudio", 3);
    loop_ = std::make_unique<Mainloop>("orvo.sysaudio");
    loop_->connect(std::chrono::milliseconds(2000));
    {
        Lock lock(*loop_);
        soundArrived_ = false;
        connectStream();
        // The sound comes stamped with its own capture times: what the wait holds back is not lost.
        const auto deadline = std::chrono::steady_clock::now() + kFirstSoundWait;
        while (!soundArrived_.load() && std::chrono::steady_clock::now() < deadline) {
            loop_->unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            loop_->lock();
        }
    }
    if (resumed_) {
        {
            MutexLock lock(retryLock_);
            lost_ = false;
            stopping_ = false;
        }
        retry_ = std::thread([this] { retryLoop(); });
    }
}

void SystemAudioStream::connectStream() {
    std::optional<ServerInfo> server = queryServerInfo(*loop_);
    if (!server || server->defaultSinkName.empty())
        throw PlatformError("PulseAudio has no default output device to capture", "PulseAudio", 4);
    std::optional<std::string> monitor = querySinkMonitorSource(*loop_, server->defaultSinkName);
    sourceName_ = monitor ? *monitor : server->defaultSinkName + ".monitor";

    // The monitor of the sink that is the default now, with one block per fragment.
    auto stream = std::make_unique<RecordStream>(*loop_, static_cast<RecordStream::Client&>(*this), "system audio",
                                                 rate_, uint8_t(channels_), kBlockFrames);
    if (auto failure = stream->connect(sourceName_, kBlockFrames))
        throw PlatformError(failure->refused ? "Cannot record system audio: " + failure->reason
                                             : "Cannot record system audio from " + sourceName_ + ": " + failure->reason,
                            "PulseAudio", 6);
    stream_ = std::move(stream);
}

void SystemAudioStream::stop() {
    if (retry_.joinable()) {
        {
            MutexLock lock(retryLock_);
            stopping_ = true;
        }
        retryCv_.notify_all();
        retry_.join();
    }
    if (!loop_) return;
    {
        Lock lock(*loop_);
        stream_.reset();
        block_.reset();
    }
    loop_.reset();
}

void SystemAudioStream::recordStreamEnded() {
    if (failed_) failed_(std::string("System audio capture stopped: ") + pa_strerror(pa_context_errno(loop_->context())));
    {
        MutexLock lock(retryLock_);
        lost_ = true;
    }
    retryCv_.notify_all();
}

void SystemAudioStream::retryLoop() {
    pthread_setname_np(pthread_self(), "orvo.sysaudioretry");
    for (;;) {
        {
            MutexLock lock(retryLock_);
            while (!stopping_ && !lost_) retryCv_.wait(retryLock_);
            if (stopping_) return;
        }
        // The old stream is gone with its server; the mainloop is kept and connects again.
        {
            Lock lock(*loop_);
            stream_.reset();
            block_.reset();
        }
        recorderLog().info("System audio: connecting to the sound server again");
        for (;;) {
            {
                MutexLock lock(retryLock_);
                if (!stopping_) retryCv_.wait_for(retryLock_, kRetryInterval);
                if (stopping_) return;
                lost_ = false;
            }
            try {
                loop_->connect(std::chrono::milliseconds(1000));
                Lock lock(*loop_);
                connectStream();
            } catch (const PlatformError&) {
                continue;  // not back yet
            }
            recorderLog().info("System audio capture resumed on " + sourceName_);
            resumed_(sourceName_);
            break;
        }
    }
}

float* SystemAudioStream::beginRecordBlock() {
    // Null when every block is still held downstream: the cutter drops audio, never waits.
    block_ = pool_.acquire();
    return block_ ? block_->data() : nullptr;
}

void SystemAudioStream::recordBlockFilled(int64_t firstFrameNanos) {
    soundArrived_.store(true);
    block_->setFrames(kBlockFrames);
    SampleBuffer sample = SampleBuffer::audio(std::move(block_), asbd_, hostTimeFromNanos(firstFrameNanos));
    block_.reset();
    if (deliver_) deliver_(sample);
}

}  // namespace orvo::pulse
