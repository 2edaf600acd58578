// The writer under real-time load: long recordings, producers faster than the encoder, cancel.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <thread>

#include "media_probe.h"
#include "writer_fixture.h"

namespace orvo::test {
namespace {

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// An hour at 30 fps with 10 ms audio blocks, stamped on a nanosecond host clock and written
// faster than real time: audio and video must end together. The audio is digital silence, which
// the AAC encoder takes fastest; content is checked by the shorter tests.
TEST_F(WriterTest, OneHourRecordingEndsWithAudioAndVideoInStep) {
    auto [writer, video, audio, started] = openMovie(file("hour.mp4"), VideoSettings{64, 36}, false, true);
    ASSERT_TRUE(started);

    constexpr int64_t kFrames = 30 * 3600;
    constexpr int64_t kBlock = 480;
    const auto asbd = AudioStreamDescription::float32(48000, 2, true);
    PixelBufferPool pool(64, 36, 10);
    // The writer copies audio as it is appended, so the same few blocks serve throughout.
    std::vector<AudioBlockRef> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.push_back(std::make_shared<AudioBlock>(kBlock, 2));
        blocks.back()->setFrames(kBlock);
        std::fill(blocks.back()->data(), blocks.back()->data() + 2 * kBlock, 0.0f);
    }
    int64_t samples = 0;
    for (int64_t n = 0; n < kFrames; ++n) {
        const double t = double(n) / 30;
        while (double(samples) / 48000 < t + 1.0 / 30) {
            const AudioBlockRef& block = blocks[(samples / kBlock) % blocks.size()];
            ASSERT_TRUE(audio->append(
                SampleBuffer::audio(block, asbd, hostTime(kSessionStart + double(samples) / 48000))));
            samples += kBlock;
        }
        PixelBufferRef buf;
        while (!(buf = pool.acquire())) std::this_thread::yield();
        drawFlatFrame(*buf, n / 30);  // changes once a second
        ASSERT_TRUE(video->append(SampleBuffer::screenFrame(buf, hostTime(kSessionStart + t), CMTime::make(1, 30), {})));
    }
    video->markAsFinished();
    audio->markAsFinished();
    finishAndWait(*writer);
    ASSERT_EQ(writer->status(), MovieWriter::Status::completed) << writer->error().value_or("");

    FileReport r = probeFile(file("hour.mp4"), /*decode=*/false);
    ASSERT_EQ(r.video.size(), 1u);
    ASSERT_EQ(r.audio.size(), 1u);
    EXPECT_EQ(r.video[0].packets, kFrames);
    EXPECT_NEAR(r.video[0].endTime, 3600.0, 1.0 / 30 + 1e-6);
    EXPECT_NEAR(r.audio[0].endTime, double(samples) / 48000, 1024.0 / 48000);
    EXPECT_NEAR(r.audio[0].endTime, r.video[0].endTime, 1.0 / 30);
    EXPECT_TRUE(r.moovBeforeMdat());
}

// Video and audio producers on their own threads, never waiting, against an encoder that
// cannot keep up: appends are refused rather than held, readiness drops and comes back, and
// everything accepted ends up in a valid file at its time.
TEST_F(WriterTest, ProducersFasterThanTheEncoderAreRefusedNotBlocked) {
    const int baseline = threadCount();
    auto [writer, video, audio, started] = openMovie(file("stress.mp4"), VideoSettings{1280, 720}, true);
    ASSERT_TRUE(started);

    struct Counts {
        int64_t attempts = 0, accepted = 0, refused = 0, recovered = 0, notReadySeen = 0;
        int64_t lastAcceptedEnd = 0;  // samples, audio
    };
    Counts v, a;
    std::atomic<bool> videoDone{false};

    // Each producer advances its clock for every sample, accepted or not, as capture does. A
    // refused sample is followed by the next one a millisecond later, so the run stays short.
    std::thread videoThread([&] {
        PixelBufferPool pool(1280, 720, 12);
        std::vector<PixelBufferRef> frames;
        for (int i = 0; i < 4; ++i) {
            frames.push_back(std::make_shared<PixelBuffer>(1280, 720));
            drawBusyFrame(*frames.back(), i);
        }
        bool refusedBefore = false;
        for (int64_t n = 0; v.accepted < 30 && n < 200000; ++n) {
            ++v.attempts;
            if (!video->isReadyForMoreMediaData()) ++v.notReadySeen;
            auto s = SampleBuffer::screenFrame(frames[n % 4], hostTime(kSessionStart + n / 30.0), CMTime::make(1, 30), {});
            if (video->append(s)) {
                ++v.accepted;
                if (refusedBefore) ++v.recovered;
                refusedBefore = false;
            } else {
                ++v.refused;
                refusedBefore = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        videoDone = true;
    });
    std::thread audioThread([&] {
        const auto asbd = AudioStreamDescription::float32(48000, 2, false);
        auto block = makeToneBlock(480, 0, false);
        bool refusedBefore = false;
        for (int64_t k = 0; (!videoDone || a.recovered < 3) && k < 200000; ++k) {
            ++a.attempts;
            if (!audio->isReadyForMoreMediaData()) ++a.notReadySeen;
            if (audio->append(SampleBuffer::audio(block, asbd, hostTime(kSessionStart + k * 0.01)))) {
                ++a.accepted;
                a.lastAcceptedEnd = (k + 1) * 480;
                if (refusedBefore) ++a.recovered;
                refusedBefore = false;
            } else {
                ++a.refused;
                refusedBefore = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    videoThread.join();
    audioThread.join();
    video->markAsFinished();
    audio->markAsFinished();
    finishAndWait(*writer);
    ASSERT_EQ(writer->status(), MovieWriter::Status::completed) << writer->error().value_or("");

    for (const Counts* c : {&v, &a}) {
        EXPECT_GT(c->refused, 0);       // a blocking append would never refuse
        EXPECT_GT(c->notReadySeen, 0);  // readiness turned false...
        EXPECT_GT(c->recovered, 0);     // ...and came back
    }
    EXPECT_EQ(v.accepted, 30);

    FileReport r = probeFile(file("stress.mp4"));
    ASSERT_EQ(r.video.size(), 1u);
    ASSERT_EQ(r.audio.size(), 1u);
    EXPECT_EQ(r.video[0].decodedFrames, v.accepted);
    EXPECT_EQ(r.audio[0].firstFramePts, 0.0);
    // Refused blocks became silence: the track runs to the end of the last accepted block.
    EXPECT_NEAR(double(r.audio[0].decodedSamples), double(a.lastAcceptedEnd), 1024);

    writer.reset();
    video.reset();
    audio.reset();
    EXPECT_EQ(threadCount(), baseline);
}

// Fills the video queue with 1080p frames and cancels: no completion, nothing left running.
TEST_F(WriterTest, CancelStopsAtOnceAndLeavesNoThread) {
    const int baseline = threadCount();
    auto [writer, video, audio, started] = openMovie(file("cancel.mp4"), VideoSettings{1920, 1080}, true);
    ASSERT_TRUE(started);
    EXPECT_GT(threadCount(), baseline);
    auto frame = std::make_shared<PixelBuffer>(1920, 1080);
    drawBusyFrame(*frame, 1);
    int accepted = 0;
    for (int n = 0; n < 60; ++n)
        if (video->append(SampleBuffer::screenFrame(frame, hostTime(kSessionStart + n / 30.0), CMTime::make(1, 30), {})))
            ++accepted;
    EXPECT_GT(accepted, 0);

    writer->cancelWriting();
    EXPECT_EQ(writer->status(), MovieWriter::Status::cancelled);
    EXPECT_EQ(threadCount(), baseline);
    EXPECT_EQ(frame.use_count(), 1);  // the queue let go of the frames
    EXPECT_FALSE(video->isReadyForMoreMediaData());
    EXPECT_FALSE(video->append(SampleBuffer::screenFrame(frame, hostTime(kSessionStart + 3), CMTime::make(1, 30), {})));
    writer->cancelWriting();  // again: nothing happens
    EXPECT_EQ(threadCount(), baseline);

    // A finish asked for afterwards still answers once.
    int calls = 0;
    writer->finishWriting([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(writer->status(), MovieWriter::Status::cancelled);
}

// Cancelling while a finish is under way: its completion still runs exactly once.
TEST_F(WriterTest, CancelDuringFinishCompletesOnceAndLeavesNoThread) {
    const int baseline = threadCount();
    std::atomic<int> calls{0};
    {
        auto writer = createMovieWriter(file("cancel-finish.mp4"), MovieFileType::mpeg4);
        auto video = writer->makeVideoInput(VideoSettings{1920, 1080});
        writer->addInput(video);
        ASSERT_TRUE(writer->startWriting());
        writer->startSession(hostTime(kSessionStart));
        auto frame = std::make_shared<PixelBuffer>(1920, 1080);
        drawBusyFrame(*frame, 2);
        for (int n = 0; n < 30; ++n)
            video->append(SampleBuffer::screenFrame(frame, hostTime(kSessionStart + n / 30.0), CMTime::make(1, 30), {}));
        writer->finishWriting([&] { ++calls; });
        writer->cancelWriting();
        EXPECT_EQ(calls.load(), 1);  // cancel waited for the finisher, which answered
        EXPECT_NE(writer->status(), MovieWriter::Status::writing);
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(threadCount(), baseline);
}

// The last owner may let go of the writer inside its completion.
TEST_F(WriterTest, WriterReleasedInsideItsCompletion) {
    const int baseline = threadCount();
    auto writer = createMovieWriter(file("release.mp4"), MovieFileType::m4a);
    auto audio = writer->makeAudioInput(AudioSettings{});
    writer->addInput(audio);
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(hostTime(kSessionStart));
    audio->append(SampleBuffer::audio(makeToneBlock(4800, 0, false), AudioStreamDescription::float32(48000, 2, true),
                                      hostTime(kSessionStart)));
    audio.reset();
    std::promise<void> done;
    auto* raw = writer.get();
    raw->finishWriting([&writer, &done] {
        writer.reset();  // destroys the writer on its own finisher thread
        done.set_value();
    });
    done.get_future().wait();
    // The finisher thread detached itself and is ending; give it a moment to leave.
    for (int i = 0; i < 200 && threadCount() != baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(threadCount(), baseline);
    EXPECT_TRUE(probeFile(file("release.mp4")).opened);
}

}  // namespace
}  // namespace orvo::test
