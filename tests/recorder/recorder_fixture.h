#pragma once
// The recorder in-process on the synthetic backend: a sink that keeps what the parent would see,
// a capture service and a movie writer that can be told to fail at each step of a start, and
// counts of the process's threads and open descriptors.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/executor.h"
#include "platform/movie_writer.h"
#include "platform/platform_error.h"
#include "platform/synthetic/scene.h"
#include "platform/synthetic/synthetic_platform.h"
#include "protocol/response_sink.h"
#include "recorder/screen_recorder.h"

namespace orvo::testing {

class MemorySink : public ResponseSink {
public:
    void send(const Response& r) override {
        std::lock_guard lock(m_);
        responses_.push_back(r);
        cv_.notify_all();
    }
    void printLine(std::string_view line) override {
        std::lock_guard lock(m_);
        lines_.emplace_back(line);
    }
    void logLater(const Logger& log, LogLevel level, std::string_view text) override { log.log(level, text); }

    std::vector<Response> responses() {
        std::lock_guard lock(m_);
        return responses_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }
    size_t count(const std::string& type) {
        std::lock_guard lock(m_);
        size_t n = 0;
        for (const auto& r : responses_) n += r.type == type;
        return n;
    }
    // Waits (at most `limit`, a guard against hanging) until n responses of the type arrived.
    bool waitFor(const std::string& type, size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            size_t c = 0;
            for (const auto& r : responses_) c += r.type == type;
            return c >= n;
        });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Response> responses_;
    std::vector<std::string> lines_;
};

// Where a start can be made to fail; none: a normal start.
enum class FailAt {
    none,
    contentQuery,
    writerCreation,
    videoInput,
    writerStart,
    streamCreation,
    addOutput,
    microphone,
    mainStreamStart,
    audioStreamStart,
};

// What the decorators saw, to check that a failed start released what it made.
struct Ledger {
    std::mutex m;
    std::vector<std::weak_ptr<CaptureStream>> streams;
    std::vector<std::weak_ptr<MovieWriter>> writers;
    int streamsStarted = 0;
    int streamsStopped = 0;
    int writersCancelled = 0;
    int writersFinished = 0;
    int camerasOpened = 0;
    int camerasRunning = 0;  // started and not yet stopped

    bool everythingReleased() {
        std::lock_guard lock(m);
        for (auto& s : streams)
            if (!s.expired()) return false;
        for (auto& w : writers)
            if (!w.expired()) return false;
        return true;
    }
};

class FaultyStream : public CaptureStream {
public:
    FaultyStream(std::shared_ptr<CaptureStream> inner, std::shared_ptr<Ledger> ledger, bool failAdd, bool failStart)
        : inner_(std::move(inner)), ledger_(std::move(ledger)), failAdd_(failAdd), failStart_(failStart) {}
    void addStreamOutput(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind) override {
        if (failAdd_) throw PlatformError("Injected: output refused");
        inner_->addStreamOutput(output, kind);
    }
    void startCapture() override {
        if (failStart_) throw PlatformError("Injected: capture would not start");
        inner_->startCapture();
        std::lock_guard lock(ledger_->m);
        ++ledger_->streamsStarted;
    }
    void stopCapture(std::function<void(std::optional<std::string>)> completion) override {
        {
            std::lock_guard lock(ledger_->m);
            ++ledger_->streamsStopped;
        }
        inner_->stopCapture(std::move(completion));
    }

private:
    std::shared_ptr<CaptureStream> inner_;
    std::shared_ptr<Ledger> ledger_;
    bool failAdd_, failStart_;
};

// A stream the test feeds by hand.
class ManualStream : public CaptureStream {
public:
    void addStreamOutput(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind) override {
        std::lock_guard lock(m_);
        outputs_.push_back({output, kind});
    }
    void startCapture() override {}
    void stopCapture(std::function<void(std::optional<std::string>)> completion) override {
        if (duringStop) duringStop();
        completion(std::nullopt);
    }
    // Runs inside stopCapture, on the thread that ends the recording, before the stop completes.
    std::function<void()> duringStop;
    void deliver(const SampleBuffer& sample, SampleKind kind) {
        std::vector<std::shared_ptr<StreamOutputReceiver>> to;
        {
            std::lock_guard lock(m_);
            for (auto& [o, k] : outputs_)
                if (k == kind)
                    if (auto r = o.lock()) to.push_back(r);
        }
        for (auto& r : to) r->didOutputSampleBuffer(sample, kind);
    }

private:
    std::mutex m_;
    std::vector<std::pair<std::weak_ptr<StreamOutputReceiver>, SampleKind>> outputs_;
};

// Counts the cameras opened and running; a camera left running after a stop is a fault.
class CountedCamera : public CameraDevice {
public:
    CountedCamera(std::unique_ptr<CameraDevice> inner, std::shared_ptr<Ledger> ledger)
        : inner_(std::move(inner)), ledger_(std::move(ledger)) {}
    ~CountedCamera() override { stopRunning(); }
    const CaptureDeviceInfo& info() const override { return inner_->info(); }
    const std::vector<CameraFormat>& formats() const override { return inner_->formats(); }
    void lockForConfiguration() override { inner_->lockForConfiguration(); }
    void setActiveFormat(size_t index) override { inner_->setActiveFormat(index); }
    void setFrameDuration(CMTime d) override { inner_->setFrameDuration(d); }
    void unlockForConfiguration() override { inner_->unlockForConfiguration(); }
    bool attachInput() override { return inner_->attachInput(); }
    bool attachOutput(CameraFrameReceiver& r) override { return inner_->attachOutput(r); }
    void startRunning() override {
        inner_->startRunning();
        std::lock_guard lock(ledger_->m);
        running_ = true;
        ++ledger_->camerasRunning;
    }
    void stopRunning() override {
        inner_->stopRunning();
        std::lock_guard lock(ledger_->m);
        if (std::exchange(running_, false)) --ledger_->camerasRunning;
    }

private:
    std::unique_ptr<CameraDevice> inner_;
    std::shared_ptr<Ledger> ledger_;
    bool running_ = false;  // guarded by the ledger's lock
};

class CountedCameras : public CameraCaptureServices {
public:
    CountedCameras(CameraCaptureServices& inner, std::shared_ptr<Ledger> ledger)
        : inner_(inner), ledger_(std::move(ledger)) {}
    // Runs before each open (a test holds an open back with it).
    std::function<void()> beforeOpen;
    AuthorizationStatus cameraAuthorizationStatus() override { return inner_.cameraAuthorizationStatus(); }
    bool requestCameraAccess() override { return inner_.requestCameraAccess(); }
    std::optional<CaptureDeviceInfo> deviceWithUniqueID(const std::string& id) override {
        return inner_.deviceWithUniqueID(id);
    }
    std::optional<CaptureDeviceInfo> defaultVideoDevice() override { return inner_.defaultVideoDevice(); }
    std::unique_ptr<CameraDevice> openDevice(const CaptureDeviceInfo& device) override {
        if (beforeOpen) beforeOpen();
        auto opened = std::make_unique<CountedCamera>(inner_.openDevice(device), ledger_);
        std::lock_guard lock(ledger_->m);
        ++ledger_->camerasOpened;
        return opened;
    }

private:
    CameraCaptureServices& inner_;
    std::shared_ptr<Ledger> ledger_;
};

class FaultyCapture : public CaptureService {
public:
    FaultyCapture(CaptureService& inner, std::shared_ptr<Ledger> ledger, const FailAt& failAt)
        : inner_(inner), ledger_(std::move(ledger)), failAt_(failAt) {}
    // Streams made from now on are fed by hand.
    std::shared_ptr<ManualStream> manual;
    ShareableContent shareableContent(bool a, bool b) override {
        if (failAt_ == FailAt::contentQuery) throw PlatformError("Injected: the display is asleep");
        return inner_.shareableContent(a, b);
    }
    uint32_t mainDisplayID() override { return inner_.mainDisplayID(); }
    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& config,
                                              std::weak_ptr<CaptureStreamDelegate> delegate) override {
        bool audio = config.width == 2 && config.height == 2;
        if (failAt_ == FailAt::streamCreation) throw PlatformError("Injected: no stream");
        if (manual) return manual;
        auto s = std::make_shared<FaultyStream>(inner_.makeStream(filter, config, std::move(delegate)), ledger_,
                                                failAt_ == FailAt::addOutput,
                                                failAt_ == (audio ? FailAt::audioStreamStart : FailAt::mainStreamStart));
        std::lock_guard lock(ledger_->m);
        ledger_->streams.push_back(s);
        return s;
    }

private:
    CaptureService& inner_;
    std::shared_ptr<Ledger> ledger_;
    const FailAt& failAt_;
};

class FaultyEngine : public AudioEngine {
public:
    explicit FaultyEngine(std::unique_ptr<AudioEngine> inner) : inner_(std::move(inner)) {}
    bool hasInputAudioUnit() const override { return inner_->hasInputAudioUnit(); }
    int32_t setInputDevice(uint32_t id) override { return inner_->setInputDevice(id); }
    AudioFormat inputHardwareFormat() const override { return inner_->inputHardwareFormat(); }
    void installTap(uint32_t frames, TapBlock block) override { inner_->installTap(frames, std::move(block)); }
    void removeTap() override { inner_->removeTap(); }
    void prepare() override { inner_->prepare(); }
    void start() override { throw PlatformError("Injected: the microphone would not start"); }
    void stop() override { inner_->stop(); }
    void setConfigurationChangeObserver(std::function<void()> o) override {
        inner_->setConfigurationChangeObserver(std::move(o));
    }

private:
    std::unique_ptr<AudioEngine> inner_;
};

class FaultyAudio : public AudioDeviceServices {
public:
    FaultyAudio(AudioDeviceServices& inner, const FailAt& failAt) : inner_(inner), failAt_(failAt) {}
    AuthorizationStatus microphoneAuthorizationStatus() override { return inner_.microphoneAuthorizationStatus(); }
    bool requestMicrophoneAccess() override { return inner_.requestMicrophoneAccess(); }
    std::unique_ptr<AudioEngine> makeEngine() override {
        if (failAt_ == FailAt::microphone) return std::make_unique<FaultyEngine>(inner_.makeEngine());
        return inner_.makeEngine();
    }
    uint32_t deviceIDForUID(const std::string& uid) override { return inner_.deviceIDForUID(uid); }
    std::optional<CaptureDeviceInfo> defaultAudioInput() override { return inner_.defaultAudioInput(); }
    std::vector<CaptureDeviceInfo> discoverMicrophones() override { return inner_.discoverMicrophones(); }

private:
    AudioDeviceServices& inner_;
    const FailAt& failAt_;
};

class FaultyPlatform : public Platform {
public:
    FaultyPlatform(std::shared_ptr<Platform> inner, std::shared_ptr<Ledger> ledger, const FailAt& failAt)
        : inner_(std::move(inner)),
          capture_(inner_->capture(), ledger, failAt),
          audio_(inner_->audio(), failAt),
          cameras_(inner_->cameraCapture(), ledger) {}
    std::string name() const override { return "faulty " + inner_->name(); }
    FaultyCapture& capture() override { return capture_; }
    AudioDeviceServices& audio() override { return audio_; }
    CameraDeviceServices& cameras() override { return inner_->cameras(); }
    ScreenshotService& screenshots() override { return inner_->screenshots(); }
    CountedCameras& cameraCapture() override { return cameras_; }

private:
    std::shared_ptr<Platform> inner_;
    FaultyCapture capture_;
    FaultyAudio audio_;
    CountedCameras cameras_;
};

class FaultyWriter : public MovieWriter {
public:
    FaultyWriter(std::shared_ptr<MovieWriter> inner, std::shared_ptr<Ledger> ledger, FailAt failAt)
        : inner_(std::move(inner)), ledger_(std::move(ledger)), failAt_(failAt) {}
    void setShouldOptimizeForNetworkUse(bool on) override { inner_->setShouldOptimizeForNetworkUse(on); }
    std::shared_ptr<MovieWriterInput> makeVideoInput(const VideoSettings& s) override {
        return failAt_ == FailAt::videoInput ? nullptr : inner_->makeVideoInput(s);
    }
    std::shared_ptr<MovieWriterInput> makeAudioInput(const AudioSettings& s) override { return inner_->makeAudioInput(s); }
    std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(const std::shared_ptr<MovieWriterInput>& in, int w,
                                                               int h) override {
        return inner_->makePixelBufferAdaptor(in, w, h);
    }
    bool canAddInput(const MovieWriterInput& in) const override { return inner_->canAddInput(in); }
    void addInput(const std::shared_ptr<MovieWriterInput>& in) override { inner_->addInput(in); }
    bool startWriting() override { return failAt_ != FailAt::writerStart && inner_->startWriting(); }
    void startSession(CMTime t) override { inner_->startSession(t); }
    void finishWriting(std::function<void()> completion) override {
        {
            std::lock_guard lock(ledger_->m);
            ++ledger_->writersFinished;
        }
        inner_->finishWriting(std::move(completion));
    }
    void cancelWriting() override {
        {
            std::lock_guard lock(ledger_->m);
            ++ledger_->writersCancelled;
        }
        inner_->cancelWriting();
    }
    Status status() const override { return inner_->status(); }
    std::optional<std::string> error() const override { return inner_->error(); }

private:
    std::shared_ptr<MovieWriter> inner_;
    std::shared_ptr<Ledger> ledger_;
    FailAt failAt_;
};

inline size_t entriesIn(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
inline size_t threadCount() { return entriesIn("/proc/self/task"); }
inline size_t openDescriptors() { return entriesIn("/proc/self/fd") - 1; }  // the listing's own

// Polls until `condition` holds; false after a generous guard against hanging.
inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A recorder over the synthetic scene with the decorators in place. The executor lets idle
// threads go quickly so that counts settle.
class RecorderRig {
public:
    explicit RecorderRig(const std::string& sceneJson)
        : executor_(options()),
          ledger_(std::make_shared<Ledger>()),
          sink_(std::make_shared<MemorySink>()),
          dir_(std::filesystem::temp_directory_path() / ("orvo-rig-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        platform_ = std::make_shared<FaultyPlatform>(synthetic::makeSyntheticPlatform(synthetic::parseScene(sceneJson)),
                                                         ledger_, failAt);
        recorder_ = std::make_shared<ScreenRecorder>(RecorderServices{
            platform_, sink_, executor_, [this](const std::string& path, MovieFileType type) -> std::shared_ptr<MovieWriter> {
                if (failAt == FailAt::writerCreation) throw PlatformError("Injected: no writer for " + path);
                auto w = std::make_shared<FaultyWriter>(createMovieWriter(path, type), ledger_, failAt);
                std::lock_guard lock(ledger_->m);
                ledger_->writers.push_back(w);
                return w;
            }});
    }
    ~RecorderRig() {
        recorder_.reset();
        executor_.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    ScreenRecorder& recorder() { return *recorder_; }
    MemorySink& sink() { return *sink_; }
    Ledger& ledger() { return *ledger_; }
    Executor& executor() { return executor_; }
    FaultyCapture& capture() { return platform_->capture(); }
    CountedCameras& cameras() { return platform_->cameraCapture(); }
    int camerasRunning() {
        std::lock_guard lock(ledger_->m);
        return ledger_->camerasRunning;
    }
    int camerasOpened() {
        std::lock_guard lock(ledger_->m);
        return ledger_->camerasOpened;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    FailAt failAt = FailAt::none;

private:
    static Executor::Options options() {
        Executor::Options o;
        o.idleTimeout = std::chrono::milliseconds(20);
        return o;
    }
    Executor executor_;
    std::shared_ptr<Ledger> ledger_;
    std::shared_ptr<MemorySink> sink_;
    std::filesystem::path dir_;
    std::shared_ptr<FaultyPlatform> platform_;
    std::shared_ptr<ScreenRecorder> recorder_;
};

}  // namespace orvo::testing
