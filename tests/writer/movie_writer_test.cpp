// The writer's files, decoded back: tracks, settings, timing, layout and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "media_probe.h"
#include "platform/platform_error.h"
#include "writer_fixture.h"

namespace orvo::test {
namespace {

TEST_F(WriterTest, MovieHasH264AtCaptureSizeAndStereoAacWithRequestedRatesAndLayout) {
    RecordingSpec spec;
    spec.width = 640;
    spec.height = 360;
    spec.videoFrames = 150;  // 5 s of changing content
    spec.busyFrames = true;
    spec.audioSeconds = 5.0;
    auto res = record(file("movie.mp4"), spec);
    ASSERT_TRUE(res.started) << res.error.value_or("");
    ASSERT_EQ(res.status, MovieWriter::Status::completed) << res.error.value_or("");
    EXPECT_EQ(res.completions, 1);

    FileReport r = probeFile(file("movie.mp4"));
    ASSERT_TRUE(r.opened) << r.error;
    ASSERT_EQ(r.video.size(), 1u);
    ASSERT_EQ(r.audio.size(), 1u);
    const TrackReport& v = r.video[0];
    const TrackReport& a = r.audio[0];
    EXPECT_EQ(v.codec, "h264");
    EXPECT_EQ(v.width, 640);
    EXPECT_EQ(v.height, 360);
    EXPECT_EQ(v.decodedFrames, 150);
    EXPECT_EQ(a.codec, "aac");
    EXPECT_EQ(a.sampleRate, 48000);
    EXPECT_EQ(a.channels, 2);

    // Average bit rate over the track's 5 s.
    double bitRate = double(v.bytes) * 8 / 5.0;
    EXPECT_NEAR(bitRate, 6e6, 0.2 * 6e6);
    EXPECT_LE(r.longestGop(), 60);
    EXPECT_GE(r.longestGop(), 2);  // not all key frames
    EXPECT_TRUE(r.moovBeforeMdat());

    // Both tracks start at file time 0; the tone starts where its first block was (4/30 s, 6400
    // samples, silence before it) and lasts as long as written.
    EXPECT_DOUBLE_EQ(v.firstFramePts, 0.0);
    EXPECT_NEAR(v.duration, 5.0, 1e-3);  // the index counts in ms
    EXPECT_DOUBLE_EQ(a.firstFramePts, 0.0);
    EXPECT_NEAR(double(a.firstLoudSample), 6400 + 4, 8);
    EXPECT_NEAR(a.duration, double(6400 + res.samplesWritten) / 48000, 1e-3);  // the index counts in ms
    EXPECT_NEAR(double(a.decodedSamples), double(6400 + res.samplesWritten), 1024);
    // 0.5 amplitude sine on the left, silence on the right.
    ASSERT_EQ(a.channelRms.size(), 2u);
    EXPECT_NEAR(a.channelRms[0], 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LT(a.channelRms[1], 0.01);
}

// Interleaved and planar blocks of various lengths all come out as the same stereo tone.
struct AudioLayoutCase {
    bool planar;
    size_t block;
};
class AudioLayoutTest : public WriterTest, public ::testing::WithParamInterface<AudioLayoutCase> {};

TEST_P(AudioLayoutTest, BlocksOfAnyLengthAndLayoutKeepChannelsAndLength) {
    RecordingSpec spec;
    spec.planar = GetParam().planar;
    spec.audioBlock = GetParam().block;
    spec.audioSeconds = 1.5;
    spec.videoFrames = 45;
    auto res = record(file("layout.mp4"), spec);
    ASSERT_EQ(res.status, MovieWriter::Status::completed) << res.error.value_or("");
    FileReport r = probeFile(file("layout.mp4"));
    ASSERT_EQ(r.audio.size(), 1u);
    const TrackReport& a = r.audio[0];
    EXPECT_EQ(res.samplesWritten, 72000);
    EXPECT_NEAR(a.duration, (6400 + 72000) / 48000.0, 1e-3);  // the index counts in ms
    EXPECT_NEAR(double(a.decodedSamples), 6400 + 72000.0, 1024);
    ASSERT_EQ(a.channelRms.size(), 2u);
    EXPECT_NEAR(a.channelRms[0], 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LT(a.channelRms[1], 0.01);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioLayoutTest,
                         ::testing::Values(AudioLayoutCase{false, 480}, AudioLayoutCase{true, 480},
                                           AudioLayoutCase{false, 1}, AudioLayoutCase{true, 1023},
                                           AudioLayoutCase{false, 4096}, AudioLayoutCase{true, 48000}));

// Blocks with any channel count fill a mono or stereo track: one input channel feeds every track
// channel, a mono track is the mean of the first two, channels beyond the track's are left out.
struct ChannelCase {
    const char* name;
    uint32_t in;
    int track;
    bool planar;
    std::vector<double> rms;  // per track channel
};
class ChannelMappingTest : public WriterTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelMappingTest, TrackChannelsComeFromTheBlocksChannels) {
    const ChannelCase& c = GetParam();
    const float amplitude[] = {0.5f, 0.25f, 0.6f};  // per input channel, one 440 Hz sine in phase
    auto writer = createMovieWriter(file("channels.m4a"), MovieFileType::m4a);
    AudioSettings settings;
    settings.channels = c.track;
    auto audio = writer->makeAudioInput(settings);
    audio->setExpectsMediaDataInRealTime(false);
    writer->addInput(audio);
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(hostTime(kSessionStart));
    const auto asbd = AudioStreamDescription::float32(48000, c.in, !c.planar);
    constexpr size_t kBlock = 480;
    for (int64_t done = 0; done < 48000; done += kBlock) {
        auto block = std::make_shared<AudioBlock>(kBlock, c.in);
        block->setFrames(kBlock);
        for (size_t i = 0; i < kBlock; ++i) {
            const float s = float(std::sin(2 * M_PI * 440 * double(done + int64_t(i)) / 48000.0));
            for (uint32_t ch = 0; ch < c.in; ++ch)
                block->data()[c.planar ? ch * kBlock + i : i * c.in + ch] = amplitude[ch] * s;
        }
        ASSERT_TRUE(audio->append(SampleBuffer::audio(block, asbd, hostTime(kSessionStart + double(done) / 48000))));
    }
    audio->markAsFinished();
    finishAndWait(*writer);
    ASSERT_EQ(writer->status(), MovieWriter::Status::completed) << writer->error().value_or("");
    FileReport r = probeFile(file("channels.m4a"));
    ASSERT_EQ(r.audio.size(), 1u);
    EXPECT_EQ(r.audio[0].channels, c.track);
    ASSERT_EQ(r.audio[0].channelRms.size(), c.rms.size());
    for (size_t ch = 0; ch < c.rms.size(); ++ch) EXPECT_NEAR(r.audio[0].channelRms[ch], c.rms[ch] / std::sqrt(2.0), 0.02) << ch;
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, ChannelMappingTest,
    ::testing::Values(ChannelCase{"MonoToStereo", 1, 2, false, {0.5, 0.5}},
                      ChannelCase{"StereoToMono", 2, 1, false, {0.375}},
                      ChannelCase{"PlanarStereoToMono", 2, 1, true, {0.375}},
                      ChannelCase{"ThreeToStereo", 3, 2, false, {0.5, 0.25}},
                      ChannelCase{"PlanarThreeToStereo", 3, 2, true, {0.5, 0.25}},
                      ChannelCase{"ThreeToMono", 3, 1, true, {0.375}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, AudioOnlyM4aHasOneAacTrackAlsoAfterAMovie) {
    RecordingSpec movie;
    ASSERT_EQ(record(file("first.mp4"), movie).status, MovieWriter::Status::completed);

    RecordingSpec spec;
    spec.type = MovieFileType::m4a;
    spec.audioOffset = 0;
    spec.audioSeconds = 2.0;
    auto res = record(file("audio.m4a"), spec);
    ASSERT_EQ(res.status, MovieWriter::Status::completed) << res.error.value_or("");

    FileReport r = probeFile(file("audio.m4a"));
    ASSERT_TRUE(r.opened) << r.error;
    EXPECT_EQ(r.majorBrand, "M4A ");
    EXPECT_TRUE(r.video.empty());
    ASSERT_EQ(r.audio.size(), 1u);
    EXPECT_EQ(r.audio[0].codec, "aac");
    EXPECT_DOUBLE_EQ(r.audio[0].firstFramePts, 0.0);
    EXPECT_NEAR(r.audio[0].duration, 2.0, 1e-3);  // the index counts in ms
    EXPECT_NEAR(double(r.audio[0].decodedSamples), 96000.0, 1024);
    EXPECT_TRUE(r.moovBeforeMdat());

    // A video input has no place in an M4A file.
    auto writer = createMovieWriter(file("other.m4a"), MovieFileType::m4a);
    auto video = writer->makeVideoInput(VideoSettings{64, 36});
    ASSERT_TRUE(video);
    EXPECT_FALSE(writer->canAddInput(*video));
    EXPECT_THROW(writer->addInput(video), PlatformError);
}

TEST_F(WriterTest, ExistingFileIsReplaced) {
    {
        std::ofstream old(file("movie.mp4"), std::ios::binary);
        std::string junk(4 << 20, 'x');
        old << junk;
    }
    auto res = record(file("movie.mp4"), RecordingSpec{});
    ASSERT_EQ(res.status, MovieWriter::Status::completed) << res.error.value_or("");
    EXPECT_LT(std::filesystem::file_size(file("movie.mp4")), uintmax_t(1 << 20));
    FileReport r = probeFile(file("movie.mp4"));
    ASSERT_TRUE(r.opened);
    ASSERT_FALSE(r.topLevelBoxes.empty());
    EXPECT_EQ(r.topLevelBoxes.front(), "ftyp");
    EXPECT_EQ(r.video.size(), 1u);
}

TEST_F(WriterTest, OutputInMissingDirectoryFailsAtStartWithTheFileSystemsError) {
    for (auto type : {MovieFileType::mpeg4, MovieFileType::m4a}) {
        std::string path = file("no-such-dir/out.mp4");
        RecordingSpec spec;
        spec.type = type;
        auto res = record(path, spec);
        EXPECT_FALSE(res.started);
        EXPECT_EQ(res.status, MovieWriter::Status::failed);
        ASSERT_TRUE(res.error);
        EXPECT_NE(res.error->find(std::strerror(ENOENT)), std::string::npos) << *res.error;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_THROW(createMovieWriter("", MovieFileType::mpeg4), PlatformError);
}

TEST_F(WriterTest, OddCaptureSizeIsEncodedOneColumnAndRowSmaller) {
    RecordingSpec spec;
    spec.width = 101;
    spec.height = 57;
    auto res = record(file("odd.mp4"), spec);
    ASSERT_EQ(res.status, MovieWriter::Status::completed) << res.error.value_or("");
    FileReport r = probeFile(file("odd.mp4"));
    ASSERT_EQ(r.video.size(), 1u);
    EXPECT_EQ(r.video[0].width, 100);
    EXPECT_EQ(r.video[0].height, 56);
    EXPECT_EQ(r.video[0].decodedFrames, 30);
}

TEST_F(WriterTest, AdaptorWritesBuffersAndScalesOnesOfAnotherSize) {
    RecordingSpec spec;
    spec.useAdaptor = true;
    spec.width = 128;
    spec.height = 72;
    spec.bufferWidth = 200;
    spec.bufferHeight = 90;
    auto res = record(file("adaptor.mp4"), spec);
    ASSERT_EQ(res.status, MovieWriter::Status::completed) << res.error.value_or("");
    EXPECT_EQ(res.framesWritten, 30);
    FileReport r = probeFile(file("adaptor.mp4"));
    ASSERT_EQ(r.video.size(), 1u);
    EXPECT_EQ(r.video[0].width, 128);
    EXPECT_EQ(r.video[0].height, 72);
    EXPECT_EQ(r.video[0].decodedFrames, 30);
}

TEST_F(WriterTest, InputsRefuseWhatTheyCannotWrite) {
    auto writer = createMovieWriter(file("rules.mp4"), MovieFileType::mpeg4);
    EXPECT_FALSE(writer->makeVideoInput(VideoSettings{0, 36}));
    EXPECT_FALSE(writer->makeAudioInput(AudioSettings{.formatID = 0x6C70636D}));  // 'lpcm'
    EXPECT_FALSE(writer->makeAudioInput(AudioSettings{.sampleRate = 47000}));
    auto video = writer->makeVideoInput(VideoSettings{64, 36});
    auto audio = writer->makeAudioInput(AudioSettings{});
    auto secondAudio = writer->makeAudioInput(AudioSettings{});
    auto foreign = createMovieWriter(file("other.mp4"), MovieFileType::mpeg4)->makeAudioInput(AudioSettings{});
    EXPECT_FALSE(writer->canAddInput(*foreign));
    writer->addInput(video);
    writer->addInput(audio);
    EXPECT_FALSE(writer->canAddInput(*secondAudio));
    EXPECT_FALSE(writer->canAddInput(*video));

    auto frame = [](double t) {
        return SampleBuffer::screenFrame(std::make_shared<PixelBuffer>(64, 36), hostTime(t), CMTime::make(1, 30), {});
    };
    const auto asbd = AudioStreamDescription::float32(48000, 2, true);
    auto tone = [&](double t) { return SampleBuffer::audio(makeToneBlock(480, 0, false), asbd, hostTime(t)); };

    EXPECT_FALSE(video->isReadyForMoreMediaData());  // not writing yet
    EXPECT_FALSE(video->append(frame(kSessionStart)));
    ASSERT_TRUE(writer->startWriting());
    EXPECT_FALSE(writer->startWriting());
    EXPECT_TRUE(video->isReadyForMoreMediaData());
    EXPECT_FALSE(video->append(frame(kSessionStart)));  // no session yet
    writer->startSession(hostTime(kSessionStart));

    EXPECT_TRUE(video->append(frame(kSessionStart)));
    EXPECT_FALSE(video->append(frame(kSessionStart)));          // same time again
    EXPECT_TRUE(video->append(frame(kSessionStart + 0.1)));
    EXPECT_FALSE(video->append(frame(kSessionStart + 0.05)));  // going back
    EXPECT_FALSE(video->append(tone(kSessionStart)));           // audio into video
    EXPECT_FALSE(video->append(SampleBuffer()));

    EXPECT_FALSE(audio->append(frame(kSessionStart)));
    EXPECT_FALSE(audio->append(SampleBuffer::audio(makeToneBlock(480, 0, false),
                                                   AudioStreamDescription::float32(44100, 2, true),
                                                   hostTime(kSessionStart))));
    auto badDesc = asbd;
    badDesc.bitsPerChannel = 16;
    badDesc.formatFlags &= ~AudioStreamDescription::kFlagIsFloat;
    EXPECT_FALSE(audio->append(SampleBuffer::audio(makeToneBlock(480, 0, false), badDesc, hostTime(kSessionStart))));
    auto monoDesc = AudioStreamDescription::float32(48000, 1, true);  // says 1 channel, block has 2
    EXPECT_FALSE(audio->append(SampleBuffer::audio(makeToneBlock(480, 0, false), monoDesc, hostTime(kSessionStart))));
    EXPECT_TRUE(audio->append(tone(kSessionStart)));

    video->markAsFinished();
    EXPECT_FALSE(video->isReadyForMoreMediaData());
    EXPECT_FALSE(video->append(frame(kSessionStart + 0.2)));

    finishAndWait(*writer);
    EXPECT_EQ(writer->status(), MovieWriter::Status::completed);
    EXPECT_FALSE(audio->append(tone(kSessionStart + 1)));
    FileReport r = probeFile(file("rules.mp4"));
    ASSERT_EQ(r.video.size(), 1u);
    EXPECT_EQ(r.video[0].decodedFrames, 2);
}

TEST_F(WriterTest, SamplesBeforeTheSessionStartAreLeftOut) {
    auto [writer, video, audio, started] = openMovie(file("early.mp4"), VideoSettings{64, 36}, false);
    ASSERT_TRUE(started);
    const auto asbd = AudioStreamDescription::float32(48000, 2, true);
    // One block wholly before the start, one straddling it by 240 samples, then 9 more.
    EXPECT_TRUE(audio->append(SampleBuffer::audio(makeToneBlock(480, 0, false), asbd, hostTime(kSessionStart - 0.02))));
    for (int k = 0; k < 10; ++k)
        EXPECT_TRUE(audio->append(SampleBuffer::audio(makeToneBlock(480, 0, false), asbd,
                                                      hostTime(kSessionStart - 0.005 + k * 0.01))));
    for (int n = -3; n < 10; ++n) {
        auto buf = std::make_shared<PixelBuffer>(64, 36);
        drawFlatFrame(*buf, n + 3);
        EXPECT_TRUE(video->append(SampleBuffer::screenFrame(buf, hostTime(kSessionStart + n / 30.0),
                                                            CMTime::make(1, 30), {})));
    }
    video->markAsFinished();
    audio->markAsFinished();
    finishAndWait(*writer);
    ASSERT_EQ(writer->status(), MovieWriter::Status::completed) << writer->error().value_or("");

    FileReport r = probeFile(file("early.mp4"));
    ASSERT_EQ(r.video.size(), 1u);
    ASSERT_EQ(r.audio.size(), 1u);
    EXPECT_EQ(r.video[0].decodedFrames, 10);
    EXPECT_DOUBLE_EQ(r.video[0].firstFramePts, 0.0);
    EXPECT_DOUBLE_EQ(r.audio[0].firstFramePts, 0.0);
    EXPECT_NEAR(r.audio[0].duration, (240 + 9 * 480) / 48000.0, 1e-3);  // the index counts in ms
    EXPECT_NEAR(double(r.audio[0].decodedSamples), 240 + 9 * 480, 1024);
}

// A block the caller dropped leaves a hole in the times; silence fills it so later audio stays
// at its own time. Overlapping blocks lose the part already written.
TEST_F(WriterTest, AudioGapsAreFilledAndOverlapsTrimmed) {
    auto writer = createMovieWriter(file("gaps.m4a"), MovieFileType::m4a);
    auto audio = writer->makeAudioInput(AudioSettings{});
    audio->setExpectsMediaDataInRealTime(false);
    writer->addInput(audio);
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(hostTime(kSessionStart));
    const auto asbd = AudioStreamDescription::float32(48000, 2, false);
    auto put = [&](int64_t sample, size_t n) {
        EXPECT_TRUE(audio->append(SampleBuffer::audio(makeToneBlock(n, sample, true), asbd,
                                                      hostTime(kSessionStart + double(sample) / 48000))));
    };
    for (int64_t s = 0; s < 48000; s += 480) put(s, 480);            // 1 s
    for (int64_t s = 72000; s < 96000; s += 480) put(s, 480);        // 0.5 s hole, then to 2 s
    put(96000 - 4800, 9600);                                         // overlaps by 0.1 s: ends at 2.1 s
    for (int64_t s = 100800 + 300; s < 144000; s += 480) put(s, 480);  // 300 samples late: jitter, kept
    audio->markAsFinished();
    finishAndWait(*writer);
    ASSERT_EQ(writer->status(), MovieWriter::Status::completed) << writer->error().value_or("");

    FileReport r = probeFile(file("gaps.m4a"));
    ASSERT_EQ(r.audio.size(), 1u);
    // 1 s + 0.5 s silence + 1 s + 0.1 s of the overlapping block + the rest as counted.
    int64_t rest = 0;
    for (int64_t s = 100800 + 300; s < 144000; s += 480) rest += 480;
    EXPECT_NEAR(r.audio[0].duration, double(100800 + rest) / 48000, 1e-3);  // the index counts in ms
    EXPECT_NEAR(double(r.audio[0].decodedSamples), double(100800 + rest), 1024);
}

TEST_F(WriterTest, FinishCompletesExactlyOnceForEveryCaller) {
    auto writer = createMovieWriter(file("finish.mp4"), MovieFileType::mpeg4);
    auto video = writer->makeVideoInput(VideoSettings{64, 36});
    writer->addInput(video);
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(hostTime(kSessionStart));
    for (int n = 0; n < 5; ++n)
        video->append(SampleBuffer::screenFrame(std::make_shared<PixelBuffer>(64, 36), hostTime(kSessionStart + n / 30.0),
                                                CMTime::make(1, 30), {}));
    std::atomic<int> first{0}, second{0};
    std::promise<void> firstDone, secondDone;
    writer->finishWriting([&] {
        EXPECT_EQ(writer->status(), MovieWriter::Status::completed);
        if (++first == 1) firstDone.set_value();
    });
    writer->finishWriting([&] {
        if (++second == 1) secondDone.set_value();
    });
    firstDone.get_future().wait();
    secondDone.get_future().wait();
    std::promise<void> thirdDone;
    writer->finishWriting([&] { thirdDone.set_value(); });  // after completion: answered at once
    thirdDone.get_future().wait();
    writer->cancelWriting();  // after completion: changes nothing
    writer.reset();
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
    EXPECT_TRUE(probeFile(file("finish.mp4")).opened);

    // A writer that started but never got a session or a sample still finishes, once.
    auto empty = createMovieWriter(file("empty.mp4"), MovieFileType::mpeg4);
    auto emptyVideo = empty->makeVideoInput(VideoSettings{64, 36});
    empty->addInput(emptyVideo);
    ASSERT_TRUE(empty->startWriting());
    std::atomic<int> emptyCalls{0};
    std::promise<void> emptyDone;
    empty->finishWriting([&] {
        if (++emptyCalls == 1) emptyDone.set_value();
    });
    emptyDone.get_future().wait();
    empty.reset();
    EXPECT_EQ(emptyCalls.load(), 1);

    // An input made but never added refuses samples instead of holding them.
    auto partial = createMovieWriter(file("partial.mp4"), MovieFileType::mpeg4);
    auto addedAudio = partial->makeAudioInput(AudioSettings{});
    auto strayVideo = partial->makeVideoInput(VideoSettings{64, 36});
    partial->addInput(addedAudio);
    ASSERT_TRUE(partial->startWriting());
    partial->startSession(hostTime(kSessionStart));
    EXPECT_FALSE(strayVideo->isReadyForMoreMediaData());
    EXPECT_FALSE(strayVideo->append(SampleBuffer::screenFrame(std::make_shared<PixelBuffer>(64, 36),
                                                              hostTime(kSessionStart), CMTime::make(1, 30), {})));
    partial->cancelWriting();

    // Finishing a writer that never started also answers, once, and reports why.
    auto idle = createMovieWriter(file("idle.mp4"), MovieFileType::mpeg4);
    int calls = 0;
    idle->finishWriting([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(idle->status(), MovieWriter::Status::failed);
    EXPECT_TRUE(idle->error());
}

}  // namespace
}  // namespace orvo::test
