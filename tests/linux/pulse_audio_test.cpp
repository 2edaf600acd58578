// The PulseAudio half of the Linux backend against a real daemon: system audio from the
// speakers' monitor, the microphone engine and its tap, device lookup, configuration changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "linux_test_env.h"
#include "platform/host_clock.h"
#include "platform/linux/linux_platform.h"
#include "platform/platform_error.h"
#include "pulse_test_util.h"

namespace orvo::test {
namespace {

// The microphones' module lines, as scripts/with-test-services.sh loads them.
// (quoted for the shell: the single quotes are for PulseAudio's own argument parser).
const char* kMic2Module =
    "module-remap-source source_name=mic2 master=mic2_src.monitor "
    "\"source_properties='device.description=\\\"Second Microphone\\\"'\"";

class PulseBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pulseAnswers()) GTEST_SKIP() << "no PulseAudio server answers";
        if (!privatePulse()) GTEST_SKIP() << "needs the private PulseAudio of with-test-services.sh";
        platform_ = makeLinuxPlatform(executor_);
    }
    AudioDeviceServices& audio() { return platform_->audio(); }
    Executor executor_;  // outlives the platform
    std::shared_ptr<Platform> platform_;
};

// System-audio blocks copied out on arrival, so the stream's block pool never runs dry.
class AudioCollector : public StreamOutputReceiver {
public:
    struct Block {
        CMTime pts, duration;
        AudioStreamDescription asbd;
        size_t frames;
        std::vector<float> data;
        SampleKind kind;
    };
    void didOutputSampleBuffer(const SampleBuffer& s, SampleKind kind) override {
        Block b{s.presentationTime(), s.duration(), s.audioDescription().value_or(AudioStreamDescription{}),
                s.numSamples(), {}, kind};
        if (s.audioBlock()) b.data.assign(s.audioBlock()->data(), s.audioBlock()->data() + s.audioBlock()->frames() * 2);
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(b));
        cv_.notify_all();
    }
    bool waitBlocks(size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return blocks_.size() >= n; });
    }
    std::vector<Block> blocks() {
        std::lock_guard lock(mutex_);
        return blocks_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Block> blocks_;
};

// Tap blocks with their host times, copied out of the engine thread.
struct TapLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::vector<float>> channel0;
    std::vector<uint64_t> hostTimes;
    std::vector<AudioFormat> formats;
    std::vector<uint32_t> lengths;
    std::vector<bool> valid;

    AudioEngine::TapBlock block() {
        return [this](const AudioPCMBufferView& b, const AudioTime& t) {
            std::lock_guard lock(mutex);
            channel0.emplace_back(b.channelData[0], b.channelData[0] + b.frameLength);
            hostTimes.push_back(t.hostTime);
            formats.push_back(*b.format);
            lengths.push_back(b.frameLength);
            valid.push_back(t.hostTimeValid);
            cv.notify_all();
        };
    }
    bool waitBlocks(size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return channel0.size() >= n; });
    }
};

TEST_F(PulseBackend, SystemAudioCarriesWhatPlaysOnTheSpeakersOnTheHostClock) {
    TonePlayer tone("speakers", 440.0, 0.5);
    ASSERT_TRUE(tone.ok());
    StreamConfiguration cfg;
    cfg.width = 2;
    cfg.height = 2;
    cfg.minimumFrameInterval = CMTime::make(1, 1);
    cfg.capturesAudio = true;
    auto out = std::make_shared<AudioCollector>();
    auto stream = platform_->capture().makeStream(ContentFilter{}, cfg, {});
    stream->addStreamOutput(out, SampleKind::audio);
    stream->startCapture();
    ASSERT_TRUE(out->waitBlocks(80));
    CMTime now = hostClockNow();
    EXPECT_EQ(stopAndWait(*stream), std::nullopt);

    std::vector<AudioCollector::Block> blocks = out->blocks();
    std::vector<float> left;
    std::vector<double> levels;
    int contiguous = 0;
    const CMTime blockDuration = CMTime::make(1024, 48000);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const AudioCollector::Block& b = blocks[i];
        EXPECT_EQ(b.kind, SampleKind::audio);
        EXPECT_EQ(b.asbd.sampleRate, 48000.0);
        EXPECT_EQ(b.asbd.channelsPerFrame, 2u);
        EXPECT_EQ(b.asbd.bitsPerChannel, 32u);
        EXPECT_FALSE(b.asbd.isNonInterleaved());
        EXPECT_EQ(b.frames, 1024u);
        EXPECT_EQ(b.duration, blockDuration);
        EXPECT_LT(b.pts, now);
        if (i > 0) {
            // Exactly one block apart, but for small steps after a drift or a fresh anchor after
            // lost data; never reaching back into the previous block.
            EXPECT_GT(b.pts - blocks[i - 1].pts, blockDuration - CMTime::make(1, 100)) << i;
            contiguous += b.pts - blocks[i - 1].pts == blockDuration;
        }
        if (i >= 40) {
            std::vector<float> l;
            for (size_t f = 0; f < b.frames; ++f) l.push_back(b.data[f * 2]);
            levels.push_back(rms(l));
            left.insert(left.end(), l.begin(), l.end());
        }
    }
    // Exactness under jitter is the timeline's own test; a starved machine makes real gaps here.
    EXPECT_GT(contiguous, 0);
    // The captured times reach back at most a second (the stream's latency is far less).
    EXPECT_GT(blocks.back().pts, now - CMTime::make(1, 1));
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_GT(tonePower(left, 440, 48000), 100 * tonePower(left, 1000, 48000));
}

TEST_F(PulseBackend, SystemAudioStreamReportsTheSpeakersVanishing) {
    StreamConfiguration cfg;
    cfg.capturesAudio = true;
    auto out = std::make_shared<AudioCollector>();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto stream = platform_->capture().makeStream(ContentFilter{}, cfg, delegate);
    stream->addStreamOutput(out, SampleKind::audio);
    stream->startCapture();
    ASSERT_TRUE(out->waitBlocks(2));
    int module = moduleIndex("sink_name=speakers");
    ASSERT_GE(module, 0);
    run("pactl unload-module " + std::to_string(module));
    bool reported = delegate->waitForError();
    run("pactl load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers");
    run("pactl set-default-sink speakers");
    ASSERT_TRUE(reported);
    EXPECT_EQ(delegate->errors().size(), 1u);
    EXPECT_NE(delegate->errors()[0].find("System audio capture stopped"), std::string::npos);
    stopAndWait(*stream);
}

struct MicCase {
    const char* name;
    std::optional<std::string> device;  // chosen source, or the default
    double rate;
    uint32_t channels;
    double hz;  // the tone that source hears
};

void PrintTo(const MicCase& c, std::ostream* os) { *os << c.name; }

class MicrophoneEngine : public PulseBackend, public ::testing::WithParamInterface<MicCase> {};

TEST_P(MicrophoneEngine, TapDeliversTheSourcesOwnSignalInItsNativeFormat) {
    const MicCase& mc = GetParam();
    TonePlayer mic1("mic1_src", 1000.0, 0.5, 44100, 2);
    TonePlayer mic2("mic2_src", 440.0, 0.5, 48000, 1);
    ASSERT_TRUE(mic1.ok() && mic2.ok());

    std::unique_ptr<AudioEngine> engine = audio().makeEngine();
    ASSERT_TRUE(engine->hasInputAudioUnit());
    engine->prepare();
    if (mc.device) {
        uint32_t id = audio().deviceIDForUID(*mc.device);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(engine->setInputDevice(id), 0);
    }
    AudioFormat hw = engine->inputHardwareFormat();
    EXPECT_EQ(hw.sampleRate, mc.rate);
    EXPECT_EQ(hw.channels, mc.channels);
    EXPECT_FALSE(hw.interleaved);

    TapLog log;
    engine->installTap(4096, log.block());
    engine->start();
    ASSERT_TRUE(log.waitBlocks(20));
    engine->removeTap();
    engine->stop();

    std::lock_guard lock(log.mutex);
    int contiguous = 0;
    const double blockNanos = 4096 * 1e9 / mc.rate;
    std::vector<float> signal;
    std::vector<double> levels;
    for (size_t i = 0; i < log.channel0.size(); ++i) {
        EXPECT_EQ(log.lengths[i], 4096u);
        EXPECT_TRUE(log.valid[i]);
        EXPECT_EQ(log.formats[i].sampleRate, mc.rate);
        EXPECT_EQ(log.formats[i].channels, mc.channels);
        if (i > 0) {
            // As for system audio: exact spacing, small drift steps, fresh anchors after gaps.
            double step = double(log.hostTimes[i] - log.hostTimes[i - 1]);
            EXPECT_GT(step, blockNanos - 1e7) << i;
            contiguous += std::abs(step - blockNanos) < 1000;
        }
        if (i >= 6) {
            signal.insert(signal.end(), log.channel0[i].begin(), log.channel0[i].end());
            levels.push_back(rms(log.channel0[i]));
        }
    }
    EXPECT_GT(contiguous, 0);
    EXPECT_LE(log.hostTimes.back(), uint64_t(hostClockSeconds() * 1e9));
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    EXPECT_NEAR(levels[levels.size() / 2], 0.5 / std::sqrt(2.0), 0.05);
    double other = mc.hz == 1000.0 ? 440.0 : 1000.0;
    EXPECT_GT(tonePower(signal, mc.hz, mc.rate), 100 * tonePower(signal, other, mc.rate));
}

INSTANTIATE_TEST_SUITE_P(Sources, MicrophoneEngine,
                         ::testing::Values(MicCase{"Default", std::nullopt, 44100, 2, 1000},
                                           MicCase{"ChosenMic1", std::string("mic1"), 44100, 2, 1000},
                                           MicCase{"ChosenMic2", std::string("mic2"), 48000, 1, 440}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseBackend, DevicesAreTheRealSourcesWithoutMonitors) {
    std::optional<CaptureDeviceInfo> def = audio().defaultAudioInput();
    ASSERT_TRUE(def);
    EXPECT_EQ(def->uniqueID, "mic1");
    EXPECT_EQ(def->localizedName, "Test Microphone");
    std::vector<CaptureDeviceInfo> mics = audio().discoverMicrophones();
    ASSERT_EQ(mics.size(), 2u);
    EXPECT_EQ(mics[0].uniqueID, "mic1");
    EXPECT_EQ(mics[1].uniqueID, "mic2");
    EXPECT_EQ(mics[1].localizedName, "Second Microphone");
    EXPECT_EQ(audio().microphoneAuthorizationStatus(), AuthorizationStatus::authorized);

    EXPECT_EQ(audio().deviceIDForUID("no-such-source"), 0u);
    EXPECT_NE(audio().deviceIDForUID("mic1"), audio().deviceIDForUID("mic2"));
    std::unique_ptr<AudioEngine> engine = audio().makeEngine();
    engine->prepare();
    for (uint32_t bad : {0u, 100000u}) EXPECT_NE(engine->setInputDevice(bad), 0) << bad;

    // A monitor as the server's default is not a microphone: the first real one stands in.
    run("pactl set-default-source speakers.monitor");
    std::optional<CaptureDeviceInfo> fallback = audio().defaultAudioInput();
    run("pactl set-default-source mic1");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->uniqueID, "mic1");
}

// Waits for the observer of one engine; the observer releases the engine, as the recorder does.
// The observer runs on a thread of its own: it counts its call only when it is done with the
// engine, and notifies under the lock, so a waiter that saw the count may destroy the watch.
struct ChangeWatch {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    std::unique_ptr<AudioEngine> engine;

    void arm() {
        engine->setConfigurationChangeObserver([this] {
            std::unique_ptr<AudioEngine> dying;
            {
                std::lock_guard lock(mutex);
                dying = std::move(engine);
            }
            if (dying) {
                dying->setConfigurationChangeObserver({});
                dying->removeTap();
                dying->stop();
                dying.reset();
            }
            std::lock_guard lock(mutex);
            ++calls;
            cv.notify_all();
        });
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return calls > 0; });
    }
};

TEST_F(PulseBackend, ConfigurationChangeWhenTheChosenSourceVanishes) {
    ChangeWatch watch;
    watch.engine = audio().makeEngine();
    watch.engine->prepare();
    ASSERT_EQ(watch.engine->setInputDevice(audio().deviceIDForUID("mic2")), 0);
    watch.engine->installTap(4096, [](const AudioPCMBufferView&, const AudioTime&) {});
    watch.engine->start();
    watch.arm();

    // A change of default does not concern an engine bound to its own source.
    run("pactl set-default-source mic1_src.monitor");
    run("pactl set-default-source mic1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    int module = moduleIndex("source_name=mic2");
    ASSERT_GE(module, 0);
    run("pactl unload-module " + std::to_string(module));
    bool changed = watch.wait();
    run(std::string("pactl load-module ") + kMic2Module);
    ASSERT_TRUE(changed);
    std::lock_guard lock(watch.mutex);
    EXPECT_EQ(watch.calls, 1);
    EXPECT_EQ(watch.engine, nullptr);  // released from inside the notification
}

TEST_F(PulseBackend, ConfigurationChangeWhenTheDefaultSourceChanges) {
    ChangeWatch watch;
    watch.engine = audio().makeEngine();
    watch.engine->prepare();
    watch.engine->installTap(4096, [](const AudioPCMBufferView&, const AudioTime&) {});
    watch.engine->start();
    watch.arm();
    run("pactl set-default-source mic2");
    bool changed = watch.wait();
    run("pactl set-default-source mic1");
    ASSERT_TRUE(changed);
    std::lock_guard lock(watch.mutex);
    EXPECT_EQ(watch.calls, 1);
}

TEST_F(PulseBackend, StoppedEngineIsNotNotified) {
    ChangeWatch watch;
    watch.engine = audio().makeEngine();
    watch.engine->prepare();
    watch.engine->start();
    watch.engine->stop();
    watch.arm();
    run("pactl set-default-source mic2");
    bool changed = watch.wait(std::chrono::milliseconds(1500));
    run("pactl set-default-source mic1");
    EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace orvo::test
