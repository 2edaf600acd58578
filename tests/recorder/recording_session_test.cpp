// The recorder in-process: a start that fails at any step unwinds to the state of a normal stop,
// many recordings leave no thread or descriptor behind, level reports end when their timer is
// stopped, and the sample path never writes into the capture's own data.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/microphone_capture.h"
#include "recorder/stream_output.h"
#include "recorder_fixture.h"

using namespace orvo;
using namespace orvo::testing;
using namespace std::chrono_literals;

namespace {

const char* kScene = R"({
  "displays": [{"id": 1, "width": 160, "height": 96, "frame": [0, 0, 160, 96]},
               {"id": 2, "width": 160, "height": 96, "frame": [160, 0, 160, 96]}],
  "windows": [{"id": 11, "title": "Editor", "frame": [10, 10, 120, 60], "app": {"bundleId": "a.b", "name": "A"}}],
  "audioInputs": [{"uid": "mic-a", "name": "Desk Microphone", "default": true}],
  "capture": {"audioBlockFrames": 480}
})";

StartOptions recordingTo(const std::string& path, bool mic = true) {
    StartOptions o;
    o.outputPath = path;
    o.includeMic = mic;
    return o;
}

// Threads and descriptors once the executor's idle threads have gone and the count holds still
// (threads that end on their own, like the reaper's, are gone too).
struct Footprint {
    size_t threads;
    size_t fds;
};

Footprint settle(RecorderRig& rig) {
    eventually([&] { return rig.executor().threadCount() == 0; });
    size_t threads = threadCount();
    for (int still = 0, i = 0; still < 3 && i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        size_t now = threadCount();
        still = now == threads ? still + 1 : 0;
        threads = now;
    }
    return Footprint{threads, openDescriptors()};
}

// Nothing more than at the baseline: a thread or descriptor left behind by any cycle shows.
bool backTo(RecorderRig& rig, const Footprint& base) {
    return eventually([&] {
        return rig.executor().threadCount() == 0 && threadCount() <= base.threads && openDescriptors() <= base.fds;
    });
}

}  // namespace

TEST(RecorderStart, EveryFailureLeavesTheRecorderAsANormalStopDoes) {
    RecorderRig rig(kScene);
    ScreenRecorder& rec = rig.recorder();
    // A normal recording first: what the platform keeps for the process (device threads) exists.
    rec.startRecording(recordingTo(rig.path("warm.mp4")));
    rec.stopRecording();
    Footprint base = settle(rig);

    struct Case {
        FailAt failAt;
        bool windowMode;
        const char* error;
    };
    const Case cases[] = {
        {FailAt::contentQuery, false, "Injected: the display is asleep"},
        {FailAt::writerCreation, false, nullptr},
        {FailAt::videoInput, false, "Failed to start writer"},
        {FailAt::writerStart, false, "Failed to start writer"},
        {FailAt::streamCreation, false, "Injected: no stream"},
        {FailAt::addOutput, false, "Injected: output refused"},
        {FailAt::microphone, false, "Injected: the microphone would not start"},
        {FailAt::mainStreamStart, false, "Injected: capture would not start"},
        {FailAt::audioStreamStart, true, "Injected: capture would not start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.failAt));
        rig.failAt = c.failAt;
        int startedBefore, stoppedBefore, cancelledBefore;
        size_t writersBefore;
        {
            std::lock_guard lock(rig.ledger().m);
            startedBefore = rig.ledger().streamsStarted;
            stoppedBefore = rig.ledger().streamsStopped;
            cancelledBefore = rig.ledger().writersCancelled;
            writersBefore = rig.ledger().writers.size();
        }
        StartOptions o = recordingTo(rig.path("failed.mp4"));
        if (c.windowMode) o.windowID = 11;
        try {
            rec.startRecording(o);
            ADD_FAILURE() << "the start succeeded";
        } catch (const std::exception& e) {
            if (c.error) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
        EXPECT_EQ(rec.currentState(), RecorderState::Case::idle);
        EXPECT_FALSE(rec.microphone().isCapturing());
        EXPECT_TRUE(eventually([&] { return rig.ledger().everythingReleased(); }));
        {
            std::lock_guard lock(rig.ledger().m);
            // Every stream that started was stopped; every writer made was cancelled.
            EXPECT_EQ(rig.ledger().streamsStopped - stoppedBefore, rig.ledger().streamsStarted - startedBefore);
            EXPECT_EQ(size_t(rig.ledger().writersCancelled - cancelledBefore), rig.ledger().writers.size() - writersBefore);
        }
        EXPECT_TRUE(backTo(rig, base)) << threadCount() << " threads, " << openDescriptors() << " descriptors";
    }

    // The recorder records normally afterwards.
    rig.failAt = FailAt::none;
    size_t levels = rig.sink().count("level");
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(rig.sink().count("level"), levels);
    rec.startRecording(recordingTo(rig.path("after.mp4")));
    rec.stopRecording();
    EXPECT_EQ(rig.sink().responses().back().file, rig.path("after.mp4"));
}

TEST(RecorderCycles, ManyRecordingsLeaveNoThreadOrDescriptorBehind) {
    RecorderRig rig(kScene);
    ScreenRecorder& rec = rig.recorder();
    rec.startRecording(recordingTo(rig.path("warm.mp4")));
    rec.stopRecording();
    Footprint base = settle(rig);

    constexpr int kCycles = 200;
    for (int i = 0; i < kCycles; ++i) {
        rec.startRecording(recordingTo(rig.path("cycle.mp4"), /*mic=*/i % 2 == 0));
        rec.pauseRecording();
        rec.resumeRecording();
        rec.stopRecording();
    }
    EXPECT_EQ(rig.sink().count("status"), size_t(2 + 4 * kCycles));
    EXPECT_TRUE(backTo(rig, base)) << threadCount() << " threads (was " << base.threads << "), " << openDescriptors()
                                   << " descriptors (was " << base.fds << ")";
    EXPECT_TRUE(rig.ledger().everythingReleased());
}

TEST(LevelReports, NoneArriveOnceTheTimerIsStoppedOrTheRecordingStops) {
    RecorderRig rig(kScene);
    ScreenRecorder& rec = rig.recorder();
    StartOptions o;  // no file: only the levels matter here
    o.includeMic = false;
    rec.startRecording(o);
    for (int round = 0; round < 20; ++round) {
        size_t before = rig.sink().count("level");
        rec.startLevelMonitoring();
        ASSERT_TRUE(rig.sink().waitFor("level", before + 1));
        rec.stopLevelMonitoring();
        size_t stopped = rig.sink().count("level");
        std::this_thread::sleep_for(120ms);  // more than one period
        EXPECT_EQ(rig.sink().count("level"), stopped) << "round " << round;
    }
    rec.startLevelMonitoring();
    ASSERT_TRUE(rig.sink().waitFor("level", rig.sink().count("level") + 2));
    rec.stopRecording();
    size_t atStop = rig.sink().count("level");
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(rig.sink().count("level"), atStop);
}

// Silence and the microphone go into the session's own copy: the capture's block, which others
// may hold, keeps what was captured.
TEST(SamplePath, MixingAndMutingNeverWriteIntoTheCapturedBlock) {
    for (bool mic : {false, true}) {
        SCOPED_TRACE(mic);
        RecorderRig rig(kScene);
        auto stream = std::make_shared<ManualStream>();
        rig.capture().manual = stream;
        StartOptions o = recordingTo(rig.path("manual.mp4"), mic);
        o.includeSystemAudio = false;  // muted: without a mixer the block is zeroed, with one mixed
        rig.recorder().startRecording(o);

        PixelBufferPool pixels(160, 96, 2);
        stream->deliver(SampleBuffer::screenFrame(pixels.acquire(), CMTime::make(1000, 1000), CMTime::make(1, 30),
                                                  FrameStatus::complete),
                        SampleKind::screen);
        auto block = std::make_shared<AudioBlock>(480, 2);
        block->setFrames(480);
        std::fill_n(block->data(), 960, 0.5f);
        stream->deliver(SampleBuffer::audio(block, AudioStreamDescription::float32(48000, 2, true), CMTime::make(1001, 1000)),
                        SampleKind::audio);
        rig.recorder().stopRecording();

        for (int i = 0; i < 960; ++i) ASSERT_EQ(block->data()[i], 0.5f) << "sample " << i;
        bool sawFormat = false;
        for (const auto& r : rig.sink().responses())
            sawFormat = sawFormat || (r.state && r.state->rfind("Sys audio: rate=48000.0 ch=2", 0) == 0);
        EXPECT_TRUE(sawFormat);  // the block did go down the audio path
    }
}

// What a session is built on, with no recorder: a synthetic platform, its microphone and the
// process services.
struct SessionParts {
    Executor executor;
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    std::shared_ptr<Platform> platform = synthetic::makeSyntheticPlatform(synthetic::parseScene(kScene));
    MicrophoneCapture microphone{platform->audio(), *sink, executor, [] { return std::vector<AudioDeviceInfo>{}; }};
    AudioLevelAnalyzer levels;
    std::atomic<bool> systemAudio{true};

    template <class MakeWriter, class OnStop>
    SessionServices services(MakeWriter makeWriter, OnStop onStop) {
        return SessionServices{*sink, executor, microphone, levels, systemAudio, makeWriter, onStop};
    }
};

// The session's own gate, with no recorder anywhere: once its end has begun (here: while it
// waits for the capture to stop, before its lanes close), a sample the stream still delivers is
// refused before it reaches the audio lane, which announces its first block with the "Sys audio"
// line. The same block delivered before the end is announced, so the check can fail.
TEST(SamplePath, ASampleArrivingAfterTheEndBeganIsRefusedByTheSession) {
    for (bool late : {false, true}) {
        SCOPED_TRACE(late);
        SessionParts parts;
        int stopsRequested = 0;
        auto session = std::make_shared<Recording>(
            parts.services(createMovieWriter, [&](const Recording&) { ++stopsRequested; }),
            false, std::nullopt);
        auto stream = std::make_shared<ManualStream>();
        auto output = std::make_shared<StreamOutput>(session);
        stream->addStreamOutput(output, SampleKind::screen);
        stream->addStreamOutput(output, SampleKind::audio);
        session->setCapture(stream, output, nullptr, nullptr);
        session->open();
        session->startCapture();

        PixelBufferPool pixels(160, 96, 2);
        stream->deliver(SampleBuffer::screenFrame(pixels.acquire(), CMTime::make(1000, 1000), CMTime::make(1, 30),
                                                  FrameStatus::complete),
                        SampleKind::screen);
        auto block = std::make_shared<AudioBlock>(480, 2);
        block->setFrames(480);
        const SampleBuffer audio =
            SampleBuffer::audio(block, AudioStreamDescription::float32(48000, 2, true), CMTime::make(1100, 1000));
        bool endBegan = false;
        if (late)
            stream->duringStop = [&] {
                endBegan = true;
                stream->deliver(audio, SampleKind::audio);
            };
        else
            stream->deliver(audio, SampleKind::audio);
        session->end(TeardownPlan::forStop());
        EXPECT_EQ(endBegan, late);
        // And after the end, from a stream that outlived it.
        stream->deliver(audio, SampleKind::audio);

        size_t announced = 0;
        for (const auto& r : parts.sink->responses()) announced += r.state && r.state->rfind("Sys audio:", 0) == 0;
        EXPECT_EQ(announced, late ? 0u : 1u);
        EXPECT_EQ(stopsRequested, 0);
        parts.executor.shutdown();
    }
}

// A shutdown may end a session while its start is still building it. What the start builds after
// that (here: the writer) must not be left running with nobody to finish it: it is cancelled and
// the session keeps none. Built before the end, the same writer is finished by it.
TEST(SessionBuild, AWriterBuiltAfterTheEndIsLetGoNotLeftWriting) {
    for (bool endFirst : {false, true}) {
        SCOPED_TRACE(endFirst);
        SessionParts parts;
        std::shared_ptr<MovieWriter> made;
        auto makeWriter = [&](const std::string& path, MovieFileType type) { return made = createMovieWriter(path, type); };
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("orvo-build-" + std::to_string(::getpid()) + (endFirst ? "-a.mp4" : "-b.mp4")))
                                     .string();
        auto session = std::make_shared<Recording>(
            parts.services(makeWriter, [](const Recording&) {}),
            false, path);
        if (endFirst) session->end(TeardownPlan::forShutdown());
        session->setupWriter(160, 96);
        ASSERT_TRUE(made);
        if (!endFirst) session->end(TeardownPlan::forShutdown());
        EXPECT_NE(made->status(), MovieWriter::Status::writing);
        if (endFirst) {
            EXPECT_EQ(made->status(), MovieWriter::Status::cancelled);
        }
        std::filesystem::remove(path);
        parts.executor.shutdown();
    }
}
