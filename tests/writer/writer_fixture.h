#pragma once
// Writes generated recordings through the movie writer for the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <future>
#include <string>

#include <unistd.h>

#include "platform/movie_writer.h"
#include "test_media.h"

namespace orvo::test {

// Capture times sit on a host clock far from zero, in nanoseconds, like real capture.
constexpr int32_t kNs = 1000000000;
inline CMTime hostTime(double seconds) { return CMTime::make(int64_t(std::llround(seconds * 1e9)), kNs); }
constexpr double kSessionStart = 5000.25;

// A movie writer with one video and one audio input, writing, its session started at
// kSessionStart. Not real-time inputs wait for room instead of refusing.
struct OpenMovie {
    std::shared_ptr<MovieWriter> writer;
    std::shared_ptr<MovieWriterInput> video;
    std::shared_ptr<MovieWriterInput> audio;
    bool started = false;
};

inline OpenMovie openMovie(const std::string& path, VideoSettings video, bool realTime, bool fastStart = false) {
    OpenMovie m;
    m.writer = createMovieWriter(path, MovieFileType::mpeg4);
    if (fastStart) m.writer->setShouldOptimizeForNetworkUse(true);
    m.video = m.writer->makeVideoInput(video);
    m.audio = m.writer->makeAudioInput(AudioSettings{});
    m.video->setExpectsMediaDataInRealTime(realTime);
    m.audio->setExpectsMediaDataInRealTime(realTime);
    m.writer->addInput(m.video);
    m.writer->addInput(m.audio);
    m.started = m.writer->startWriting();
    if (m.started) m.writer->startSession(hostTime(kSessionStart));
    return m;
}

struct RecordingSpec {
    MovieFileType type = MovieFileType::mpeg4;
    int width = 64, height = 36;
    int bufferWidth = 0, bufferHeight = 0;  // 0: same as the capture size
    int videoFrames = 30;
    bool busyFrames = false;
    bool useAdaptor = false;
    double audioSeconds = 1.0;
    double audioOffset = 4.0 / 30;  // first audio block after the session start
    size_t audioBlock = 480;
    bool planar = false;
    bool fastStart = true;
    bool crashSafe = false;
    bool repeatStill = false;  // the recorder's setting: repeats follow the audio, 4/30 s behind
};

struct RecordingResult {
    bool started = false;
    MovieWriter::Status status = MovieWriter::Status::unknown;
    std::optional<std::string> error;
    int64_t samplesWritten = 0;
    int framesWritten = 0;
    int completions = 0;
};

// Appends everything in time order; inputs are not real-time, so nothing is dropped.
inline RecordingResult record(const std::string& path, const RecordingSpec& spec) {
    RecordingResult res;
    auto writer = createMovieWriter(path, spec.type);
    writer->setShouldOptimizeForNetworkUse(spec.fastStart);
    writer->setCrashSafe(spec.crashSafe);
    if (spec.repeatStill) writer->setRepeatsLastFrame(CMTime::make(4, 30));
    std::shared_ptr<MovieWriterInput> video;
    std::shared_ptr<PixelBufferAdaptor> adaptor;
    if (spec.type == MovieFileType::mpeg4) {
        video = writer->makeVideoInput(VideoSettings{spec.width, spec.height});
        video->setExpectsMediaDataInRealTime(false);
        adaptor = writer->makePixelBufferAdaptor(video, spec.width, spec.height);
        writer->addInput(video);
    }
    auto audio = writer->makeAudioInput(AudioSettings{});
    audio->setExpectsMediaDataInRealTime(false);
    writer->addInput(audio);
    res.started = writer->startWriting();
    res.status = writer->status();
    res.error = writer->error();
    if (!res.started) return res;
    writer->startSession(hostTime(kSessionStart));

    const int bw = spec.bufferWidth ? spec.bufferWidth : spec.width;
    const int bh = spec.bufferHeight ? spec.bufferHeight : spec.height;
    const auto asbd = AudioStreamDescription::float32(48000, 2, !spec.planar);
    const int64_t totalSamples = int64_t(std::llround(spec.audioSeconds * 48000));
    int64_t audioDone = 0;
    auto appendAudioUntil = [&](double fileTime) {
        while (audioDone < totalSamples && spec.audioOffset + double(audioDone) / 48000 <= fileTime) {
            size_t n = size_t(std::min<int64_t>(int64_t(spec.audioBlock), totalSamples - audioDone));
            auto block = makeToneBlock(n, audioDone, spec.planar);
            CMTime pts = hostTime(kSessionStart + spec.audioOffset + double(audioDone) / 48000);
            if (audio->append(SampleBuffer::audio(block, asbd, pts))) res.samplesWritten += int64_t(n);
            audioDone += int64_t(n);
        }
    };
    for (int n = 0; n < (video ? spec.videoFrames : 0); ++n) {
        double t = double(n) / 30;
        appendAudioUntil(t);
        auto buf = std::make_shared<PixelBuffer>(bw, bh);
        if (spec.busyFrames) drawBusyFrame(*buf, n);
        else drawFlatFrame(*buf, n);
        CMTime pts = hostTime(kSessionStart + t);
        bool ok = spec.useAdaptor ? adaptor->append(buf, pts)
                                  : video->append(SampleBuffer::screenFrame(buf, pts, CMTime::make(1, 30), {}));
        if (ok) ++res.framesWritten;
    }
    appendAudioUntil(1e9);
    if (video) video->markAsFinished();
    audio->markAsFinished();
    std::promise<void> done;
    writer->finishWriting([&] {
        ++res.completions;
        done.set_value();
    });
    done.get_future().wait();
    res.status = writer->status();
    res.error = writer->error();
    return res;
}

// Finishes the file and waits for the completion handler.
inline void finishAndWait(MovieWriter& writer) {
    std::promise<void> done;
    writer.finishWriting([&] { done.set_value(); });
    done.get_future().wait();
}

// A fresh directory per test, removed afterwards.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = std::filesystem::temp_directory_path() / ("orvo-writer-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        // A sanitizer starts its own background thread with the first thread the process makes;
        // make that happen here so thread counts taken in a test see only the writer's.
        std::thread([] {}).join();
    }
    void TearDown() override {
        if (!std::getenv("ORVO_KEEP_TEST_FILES")) std::filesystem::remove_all(dir_);
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

}  // namespace orvo::test
