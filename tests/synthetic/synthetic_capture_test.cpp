// Capture streams of the synthetic backend: frame cadence and code, scripted statuses, the
// system tone's timing and layout, scripted failures and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/host_clock.h"
#include "platform/platform_error.h"
#include "platform/synthetic/test_pattern.h"
#include "synthetic_test_support.h"

namespace orvo::synthetic {
namespace {

using testing::platformWith;
using testing::Signal;

struct FrameRecord {
    CMTime pts;
    CMTime duration;
    std::optional<FrameStatus> status;
    std::optional<uint32_t> code;
    int width = 0, height = 0;
    double deliveredAt = 0;  // host seconds
};

struct AudioRecord {
    CMTime pts;
    AudioStreamDescription asbd;
    std::vector<float> samples;
    size_t frames = 0;
    double deliveredAt = 0;
};

// Copies what it needs out of each sample at once, so no pool buffer stays held.
class Recorder : public StreamOutputReceiver {
public:
    void didOutputSampleBuffer(const SampleBuffer& s, SampleKind kind) override {
        const double now = hostClockSeconds();
        {
            std::lock_guard lock(mutex);
            kinds.push_back(kind);
            if (kind == SampleKind::screen) {
                const PixelBuffer& img = *s.imageBuffer();
                frames.push_back(FrameRecord{s.presentationTime(), s.duration(), s.frameStatus(),
                                             decodeFrameCode(img.data(), img.bytesPerRow(), img.width(), img.height()),
                                             img.width(), img.height(), now});
            } else {
                const AudioBlock& b = *s.audioBlock();
                audio.push_back(AudioRecord{s.presentationTime(), *s.audioDescription(),
                                            std::vector<float>(b.data(), b.data() + b.frames() * b.channels()),
                                            b.frames(), now});
            }
        }
        if (onSample) onSample();
        arrived.bump();
    }
    std::mutex mutex;
    std::vector<SampleKind> kinds;
    std::vector<FrameRecord> frames;
    std::vector<AudioRecord> audio;
    std::function<void()> onSample;
    Signal arrived;
};

class CountingDelegate : public CaptureStreamDelegate {
public:
    void streamDidStopWithError(CaptureStream& stream, const std::string& error) override {
        {
            std::lock_guard lock(mutex);
            errors.push_back(error);
            streams.push_back(&stream);
        }
        called.bump();
    }
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<CaptureStream*> streams;
    Signal called;
};

StreamConfiguration videoConfig(int w = 320, int h = 180, bool audio = false) {
    StreamConfiguration c;
    c.width = w;
    c.height = h;
    c.minimumFrameInterval = CMTime::make(1, 30);
    c.queueDepth = 5;
    c.capturesAudio = audio;
    return c;
}

StreamConfiguration audioOnlyConfig() {
    StreamConfiguration c = videoConfig(2, 2, true);
    c.minimumFrameInterval = CMTime::make(1, 1);
    return c;
}

ContentFilter displayFilter(Platform& p) { return ContentFilter::forDisplay(p.capture().shareableContent(false, true).displays.at(0)); }

// Stops and waits for the completion; returns its error.
std::optional<std::string> stopAndWait(CaptureStream& stream) {
    Signal done;
    std::optional<std::string> result;
    stream.stopCapture([&](std::optional<std::string> e) {
        result = e;
        done.bump();
    });
    EXPECT_TRUE(done.waitFor(1));
    return result;
}

const int64_t kFrameTicks = kHostTimescale / 30;

TEST(SyntheticCapture, FramesFollowTheIntervalAndCarryTheirTickIndex) {
    auto platform = platformWith("");
    auto rec = std::make_shared<Recorder>();
    auto stream = platform->capture().makeStream(displayFilter(*platform), videoConfig(), {});
    stream->addStreamOutput(rec, SampleKind::screen);
    const CMTime before = hostClockNow();
    stream->startCapture();
    {
        // The start returns with its first frame out: a recording that started has a picture.
        std::lock_guard lock(rec->mutex);
        ASSERT_FALSE(rec->frames.empty());
    }
    ASSERT_TRUE(rec->arrived.waitFor(12));
    EXPECT_EQ(stopAndWait(*stream), std::nullopt);

    std::lock_guard lock(rec->mutex);
    const size_t delivered = rec->frames.size();
    const FrameRecord& first = rec->frames.front();
    EXPECT_EQ(first.code, 0u);
    EXPECT_GE(first.pts, before);
    EXPECT_EQ(first.pts.timescale, kHostTimescale);
    for (const FrameRecord& f : rec->frames) {
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 180);
        EXPECT_EQ(f.duration, CMTime::make(1, 30));
        EXPECT_EQ(f.status, FrameStatus::complete);
        // pts is the tick's time: start + index * interval, exactly; never delivered early.
        ASSERT_TRUE(f.code);
        EXPECT_EQ(f.pts - first.pts, CMTime::make(int64_t(*f.code) * kFrameTicks, kHostTimescale));
        EXPECT_GE(f.deliveredAt, f.pts.seconds() - 1e-6);
    }
    for (size_t i = 1; i < delivered; ++i) EXPECT_GT(*rec->frames[i].code, *rec->frames[i - 1].code);
    // Nothing arrives once the completion has run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec->frames.size(), delivered);
}

TEST(SyntheticCapture, FrameStatusesFollowTheScript) {
    struct Case { const char* capture; std::function<std::optional<FrameStatus>(double)> expected; };
    const Case cases[] = {
        {R"("capture": {"frameStatuses": [{"from": 0, "to": 0.1, "status": "started"},
                                          {"from": 0.1, "to": 0.2, "status": "idle"},
                                          {"from": 0.15, "to": 0.25, "status": "blank"}]})",
         [](double t) -> std::optional<FrameStatus> {
             if (t < 0.1) return FrameStatus::started;
             if (t < 0.2) return FrameStatus::idle;
             if (t < 0.25) return FrameStatus::blank;
             return FrameStatus::complete;
         }},
        {R"("capture": {"noStatusAttachment": true, "frameStatuses": [{"from": 0, "to": 1, "status": "idle"}]})",
         [](double) -> std::optional<FrameStatus> { return std::nullopt; }},
    };
    for (const Case& c : cases) {
        auto platform = platformWith(c.capture);
        auto rec = std::make_shared<Recorder>();
        auto stream = platform->capture().makeStream(displayFilter(*platform), videoConfig(), {});
        stream->addStreamOutput(rec, SampleKind::screen);
        stream->startCapture();
        ASSERT_TRUE(rec->arrived.waitFor(10));
        stopAndWait(*stream);
        std::lock_guard lock(rec->mutex);
        for (const FrameRecord& f : rec->frames) {
            const double t = double(*f.code) / 30.0;
            EXPECT_EQ(f.status, c.expected(t)) << c.capture << " at " << t;
        }
    }
}

TEST(SyntheticCapture, SystemToneIsContinuousOnTheHostClock) {
    struct Case { const char* capture; bool planar; uint32_t frames; double frequency, amplitude; };
    const Case cases[] = {
        {R"("capture": {})", false, 1024, 440, 0.25},
        {R"("capture": {"audioLayout": "planar", "audioBlockFrames": 480, "systemTone": {"frequency": 997, "amplitude": 0.8}})",
         true, 480, 997, 0.8},
        {R"("capture": {"systemTone": {"amplitude": 0}})", false, 1024, 440, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        auto platform = platformWith(c.capture);
        auto rec = std::make_shared<Recorder>();
        // The audio-only shape: screen samples would only go to screen outputs, and there are none.
        auto stream = platform->capture().makeStream(displayFilter(*platform), audioOnlyConfig(), {});
        stream->addStreamOutput(rec, SampleKind::audio);
        stream->startCapture();
        ASSERT_TRUE(rec->arrived.waitFor(6));
        stopAndWait(*stream);

        std::lock_guard lock(rec->mutex);
        for (SampleKind k : rec->kinds) EXPECT_EQ(k, SampleKind::audio);
        const CMTime step = CMTime::make(c.frames, 48000);
        for (size_t i = 0; i < rec->audio.size(); ++i) {
            const AudioRecord& a = rec->audio[i];
            EXPECT_EQ(a.frames, c.frames);
            EXPECT_EQ(a.asbd.sampleRate, 48000.0);
            EXPECT_EQ(a.asbd.channelsPerFrame, 2u);
            EXPECT_EQ(a.asbd.isNonInterleaved(), c.planar);
            EXPECT_GE(a.deliveredAt, (a.pts + step).seconds() - 1e-6) << "delivered before its last sample";
            if (i > 0) {
                EXPECT_EQ(a.pts - rec->audio[i - 1].pts, step) << i;
            }
            const double t0 = a.pts.seconds();
            for (size_t n = 0; n < a.frames; ++n) {
                const double expected = c.amplitude * std::sin(2 * M_PI * std::fmod(c.frequency * (t0 + double(n) / 48000.0), 1.0));
                const float left = c.planar ? a.samples[n] : a.samples[2 * n];
                const float right = c.planar ? a.samples[a.frames + n] : a.samples[2 * n + 1];
                ASSERT_NEAR(left, expected, 1e-4) << "block " << i << " sample " << n;
                ASSERT_EQ(left, right);
            }
        }
    }
}

TEST(SyntheticCapture, OutputsGetOnlyTheirKindAndAreHeldWeakly) {
    auto platform = platformWith("");
    auto screen = std::make_shared<Recorder>();
    auto audio = std::make_shared<Recorder>();
    auto dropped = std::make_shared<Recorder>();
    auto stream = platform->capture().makeStream(displayFilter(*platform), videoConfig(64, 48, true), {});
    stream->addStreamOutput(screen, SampleKind::screen);
    stream->addStreamOutput(audio, SampleKind::audio);
    stream->addStreamOutput(dropped, SampleKind::screen);
    std::weak_ptr<Recorder> watch = dropped;
    dropped.reset();  // the stream must not keep it alive
    EXPECT_TRUE(watch.expired());
    EXPECT_THROW(stream->addStreamOutput(std::make_shared<Recorder>(), SampleKind::microphone), PlatformError);
    stream->startCapture();
    ASSERT_TRUE(screen->arrived.waitFor(5));
    ASSERT_TRUE(audio->arrived.waitFor(5));
    stopAndWait(*stream);
    for (SampleKind k : screen->kinds) EXPECT_EQ(k, SampleKind::screen);
    for (SampleKind k : audio->kinds) EXPECT_EQ(k, SampleKind::audio);
    std::lock_guard lock(screen->mutex);
    EXPECT_TRUE(screen->frames.front().code) << "64 px hold the code at 1 px per bit";
}

TEST(SyntheticCapture, NoScreenFramesLeavesAudioFlowing) {
    auto platform = platformWith(R"("capture": {"noScreenFrames": true})");
    for (bool audio : {true, false}) {
        SCOPED_TRACE(audio);
        auto rec = std::make_shared<Recorder>();
        auto stream = platform->capture().makeStream(displayFilter(*platform), videoConfig(64, 48, audio), {});
        stream->addStreamOutput(rec, SampleKind::screen);
        stream->addStreamOutput(rec, SampleKind::audio);
        stream->startCapture();
        // With nothing ever due the stream still starts, idles and stops.
        if (audio) ASSERT_TRUE(rec->arrived.waitFor(10));
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(stopAndWait(*stream), std::nullopt);
        std::lock_guard lock(rec->mutex);
        EXPECT_TRUE(rec->frames.empty());
        EXPECT_EQ(rec->audio.empty(), !audio);
    }
}

TEST(SyntheticCapture, StartAndStopErrors) {
    auto platform = platformWith(R"("capture": {"startError": "Failed to start stream due to audio/video capture failure"})");
    auto stream = platform->capture().makeStream(displayFilter(*platform), videoConfig(), {});
    try {
        stream->startCapture();
        FAIL() << "start succeeded";
    } catch (const PlatformError& e) {
        EXPECT_STREQ(e.what(), "Failed to start stream due to audio/video capture failure");
    }
    EXPECT_EQ(stopAndWait(*stream), "The stream is not running");

    auto ok = platformWith("");
    StreamConfiguration bad = videoConfig(0, 100);
    EXPECT_THROW(ok->capture().makeStream(displayFilter(*ok), bad, {}), PlatformError);
    auto twice = ok->capture().makeStream(displayFilter(*ok), videoConfig(), {});
    twice->startCapture();
    EXPECT_THROW(twice->startCapture(), PlatformError);
    EXPECT_EQ(stopAndWait(*twice), std::nullopt);
    EXPECT_EQ(stopAndWait(*twice), "The stream is not running");
}

TEST(SyntheticCapture, ScriptedFailureHitsTheFirstStreamOfItsKindOnce) {
    struct Case { const char* key; bool mainFails; };
    for (Case c : {Case{"failMainStreamAfter", true}, Case{"failAudioStreamAfter", false}}) {
        SCOPED_TRACE(c.key);
        auto platform = platformWith(std::string(R"("capture": {")") + c.key +
                                     R"(": {"seconds": 0.3, "error": "The stream was interrupted"}})");
        auto delegate = std::make_shared<CountingDelegate>();
        // Window mode: a main stream and a separate 2x2 audio stream, running together.
        auto main = platform->capture().makeStream(displayFilter(*platform), videoConfig(320, 180, true), delegate);
        auto audio = platform->capture().makeStream(displayFilter(*platform), audioOnlyConfig(), delegate);
        auto second = platform->capture().makeStream(displayFilter(*platform),
                                                     c.mainFails ? videoConfig() : audioOnlyConfig(), delegate);
        auto mainRec = std::make_shared<Recorder>(), audioRec = std::make_shared<Recorder>(),
             secondRec = std::make_shared<Recorder>();
        main->addStreamOutput(mainRec, SampleKind::screen);
        audio->addStreamOutput(audioRec, SampleKind::audio);
        second->addStreamOutput(secondRec, c.mainFails ? SampleKind::screen : SampleKind::audio);
        const CMTime start = hostClockNow();
        main->startCapture();
        audio->startCapture();
        second->startCapture();
        ASSERT_TRUE(delegate->called.waitFor(1));
        CaptureStream* failing = c.mainFails ? main.get() : audio.get();
        Recorder& failingRec = c.mainFails ? *mainRec : *audioRec;
        Recorder& survivorRec = c.mainFails ? *audioRec : *mainRec;
        const int failedCount = failingRec.arrived.count();
        const int survivorCount = survivorRec.arrived.count();
        const int secondCount = secondRec->arrived.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(delegate->mutex);
            ASSERT_EQ(delegate->errors.size(), 1u);
            EXPECT_EQ(delegate->errors[0], "The stream was interrupted");
            EXPECT_EQ(delegate->streams[0], failing);
        }
        EXPECT_EQ(failingRec.arrived.count(), failedCount) << "delivery goes on after the failure";
        EXPECT_GT(survivorRec.arrived.count(), survivorCount) << "the other stream stopped too";
        EXPECT_GT(secondRec->arrived.count(), secondCount) << "a later stream of the same kind failed too";
        {
            std::lock_guard lock(failingRec.mutex);
            const CMTime failAt = start + hostTimeFromSeconds(0.3);
            for (const FrameRecord& f : failingRec.frames) EXPECT_LT(f.pts, failAt + hostTimeFromSeconds(0.05));
            for (const AudioRecord& a : failingRec.audio) EXPECT_LT(a.pts, failAt + hostTimeFromSeconds(0.05));
        }
        EXPECT_EQ(stopAndWait(*failing), "The stream is not running");
        EXPECT_EQ(stopAndWait(c.mainFails ? *audio : *main), std::nullopt);
        EXPECT_EQ(stopAndWait(*second), std::nullopt);
    }
}

TEST(SyntheticCapture, HangingStopNeverCompletesButDeliveryEnds) {
    auto platform = platformWith(R"("capture": {"stopHangs": true})");
    auto rec = std::make_shared<Recorder>();
    auto stream = platform->capture().makeStream(displayFilter(*platform), videoConfig(160, 90, true), {});
    stream->addStreamOutput(rec, SampleKind::screen);
    stream->addStreamOutput(rec, SampleKind::audio);
    stream->startCapture();
    ASSERT_TRUE(rec->arrived.waitFor(4));
    auto completed = std::make_shared<std::atomic<int>>(0);
    stream->stopCapture([completed](std::optional<std::string>) { ++*completed; });  // returns: the caller is free
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int afterStop = rec->arrived.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rec->arrived.count(), afterStop);
    EXPECT_EQ(*completed, 0);
}

TEST(SyntheticCapture, StopFromInsideTheOutputCompletesWithoutDeadlock) {
    auto platform = platformWith("");
    auto rec = std::make_shared<Recorder>();
    auto stream = platform->capture().makeStream(displayFilter(*platform), videoConfig(), {});
    Signal done;
    std::atomic<bool> stopped{false};
    std::optional<std::string> result{"not called"};
    rec->onSample = [&] {
        if (stopped.exchange(true)) return;
        stream->stopCapture([&](std::optional<std::string> e) {
            result = e;
            done.bump();
        });
    };
    stream->addStreamOutput(rec, SampleKind::screen);
    stream->startCapture();
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(rec->arrived.count(), 1);
}

}  // namespace
}  // namespace orvo::synthetic
