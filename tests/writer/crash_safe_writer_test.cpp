// Crash-safe writing: fragments while writing, then the same plain file a plain writer makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "media_probe.h"
#include "platform/media/faststart_rewrite.h"
#include "writer_fixture.h"

namespace orvo::test {
namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The finished crash-safe file decodes exactly as the plain one: same frames, samples, start
// times and durations (edit lists survive the stream copy), index in front, no fragment left.
TEST_F(WriterTest, FinishedCrashSafeFileMatchesThePlainOne) {
    struct Case {
        const char* name;
        MovieFileType type;
        int videoFrames;  // a still screen sends one frame only
    };
    const Case cases[] = {{"mp4", MovieFileType::mpeg4, 90}, {"m4a", MovieFileType::m4a, 0},
                          {"still", MovieFileType::mpeg4, 1}};
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MovieFileType type = c.type;
        const std::string ext = std::string("-") + c.name + (type == MovieFileType::m4a ? ".m4a" : ".mp4");
        expected.push_back("plain" + ext);
        expected.push_back("safe" + ext);
        RecordingSpec spec;
        spec.type = type;
        spec.videoFrames = c.videoFrames;
        spec.busyFrames = true;
        spec.audioSeconds = 3.0;
        auto plainRes = record(file("plain" + ext), spec);
        spec.crashSafe = true;
        auto safeRes = record(file("safe" + ext), spec);
        ASSERT_EQ(plainRes.status, MovieWriter::Status::completed) << plainRes.error.value_or("");
        ASSERT_EQ(safeRes.status, MovieWriter::Status::completed) << safeRes.error.value_or("");

        FileReport plain = probeFile(file("plain" + ext));
        FileReport safe = probeFile(file("safe" + ext));
        ASSERT_TRUE(safe.opened) << safe.error;
        EXPECT_EQ(safe.majorBrand, plain.majorBrand);
        EXPECT_TRUE(safe.moovBeforeMdat());
        for (const auto& box : safe.topLevelBoxes) {
            EXPECT_NE(box, "moof");
            EXPECT_NE(box, "mfra");
        }
        ASSERT_EQ(safe.video.size(), plain.video.size());
        ASSERT_EQ(safe.audio.size(), 1u);
        auto same = [](const TrackReport& a, const TrackReport& b) {
            EXPECT_EQ(a.decodedFrames, b.decodedFrames);
            EXPECT_EQ(a.decodedSamples, b.decodedSamples);
            EXPECT_DOUBLE_EQ(a.firstFramePts, b.firstFramePts);
            // Fragments cannot trim the AAC encoder's last frame: the audio may end up to one
            // frame (21 ms) later, as with any stream copy of a fragmented file.
            EXPECT_NEAR(a.duration, b.duration, a.sampleRate ? 0.022 : 1e-3);
            EXPECT_EQ(a.firstLoudSample, b.firstLoudSample);
        };
        if (!plain.video.empty()) same(safe.video[0], plain.video[0]);
        same(safe.audio[0], plain.audio[0]);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesIn(dir_), expected);
}

// A rewrite that cannot finish leaves the fragmented file exactly as it was, and nothing beside it.
TEST_F(WriterTest, RewriteThatDoesNotFinishLeavesTheOriginalAlone) {
    // Written fragmented and kept so: a cancel during the finish ends the rewrite.
    auto writer = createMovieWriter(file("frag.mp4"), MovieFileType::mpeg4);
    writer->setCrashSafe(true);
    auto audio = writer->makeAudioInput(AudioSettings{});
    audio->setExpectsMediaDataInRealTime(false);
    writer->addInput(audio);
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(hostTime(kSessionStart));
    const auto asbd = AudioStreamDescription::float32(48000, 2, true);
    for (int64_t done = 0; done < 48000 * 2; done += 480)
        audio->append(SampleBuffer::audio(makeToneBlock(480, done, false), asbd,
                                          hostTime(kSessionStart + double(done) / 48000)));
    // While writing, the file on disk is already playable up to its last fragment.
    writer->cancelWriting();
    FileReport partial = probeFile(file("frag.mp4"));
    ASSERT_TRUE(partial.opened) << partial.error;
    ASSERT_EQ(partial.audio.size(), 1u);
    EXPECT_GT(partial.audio[0].decodedSamples, 48000);
    EXPECT_NE(std::find(partial.topLevelBoxes.begin(), partial.topLevelBoxes.end(), "moof"),
              partial.topLevelBoxes.end());

    const std::string before = readAll(file("frag.mp4"));
    struct Case {
        const char* name;
        std::function<bool()> interrupted;
    };
    int calls = 0;
    const Case cases[] = {
        {"interrupted at once", [] { return true; }},
        {"interrupted part way", [&calls] { return ++calls > 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto err = media::rewriteWithIndexInFront(file("frag.mp4"), MovieFileType::mpeg4, 0, c.interrupted);
        EXPECT_TRUE(err.has_value());
        EXPECT_TRUE(readAll(file("frag.mp4")) == before);
        EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"frag.mp4"});
    }
    // Left alone, the same rewrite puts a plain file in its place (with no count to size the
    // index room, by moving the media behind the index).
    ASSERT_EQ(media::rewriteWithIndexInFront(file("frag.mp4"), MovieFileType::mpeg4, 0, [] { return false; }),
              std::nullopt);
    FileReport plain = probeFile(file("frag.mp4"));
    EXPECT_TRUE(plain.moovBeforeMdat());
    // Within one AAC frame: the fragmented file's reader may keep the encoder's priming frame.
    EXPECT_NEAR(double(plain.audio[0].decodedSamples), double(partial.audio[0].decodedSamples), 1024);
    EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"frag.mp4"});
    // Through a symbolic link the link's target is rewritten and the link stays.
    std::filesystem::create_symlink("frag.mp4", file("link.mp4"));
    ASSERT_EQ(media::rewriteWithIndexInFront(file("link.mp4"), MovieFileType::mpeg4, 0, [] { return false; }),
              std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(file("link.mp4")));
    EXPECT_TRUE(probeFile(file("frag.mp4")).moovBeforeMdat());
    EXPECT_EQ(filesIn(dir_), (std::vector<std::string>{"frag.mp4", "link.mp4"}));
    std::filesystem::remove(file("link.mp4"));
}

// A still screen gives the writer one frame. Its picture lasts until the audio ends (less the lead
// the audio is written with), in the plain file and in the crash-safe one after its rewrite.
TEST_F(WriterTest, StillScreenLastsUntilTheAudioEnds) {
    for (bool crashSafe : {false, true}) {
        SCOPED_TRACE(crashSafe ? "crash-safe" : "plain");
        RecordingSpec spec;
        spec.videoFrames = 1;
        spec.busyFrames = true;
        spec.audioSeconds = 3.0;
        spec.crashSafe = crashSafe;
        spec.repeatStill = true;
        const std::string path = file(crashSafe ? "safe.mp4" : "plain.mp4");
        auto res = record(path, spec);
        ASSERT_EQ(res.status, MovieWriter::Status::completed) << res.error.value_or("");
        FileReport r = probeFile(path);
        ASSERT_TRUE(r.opened) << r.error;
        ASSERT_EQ(r.video.size(), 1u);
        // Audio from 4/30 s to 3 s later; the video from 0 to where the audio ends, less 4/30 s.
        EXPECT_NEAR(r.video[0].duration, 3.0, 1.0 / 30);
        EXPECT_GT(r.video[0].decodedFrames, 1);
        EXPECT_EQ(r.video[0].firstFramePts, 0.0);
    }
}

// While a still screen is recorded, its video reaches the file with the audio, fragment by
// fragment: the encoder does not hold the picture (and with it the file) back.
TEST_F(WriterTest, StillScreenReachesTheFileWhileRecording) {
    auto writer = createMovieWriter(file("still.mp4"), MovieFileType::mpeg4);
    writer->setCrashSafe(true);
    writer->setRepeatsLastFrame(CMTime::make(4, 30));
    auto video = writer->makeVideoInput(VideoSettings{64, 36});
    auto audio = writer->makeAudioInput(AudioSettings{});
    video->setExpectsMediaDataInRealTime(false);
    audio->setExpectsMediaDataInRealTime(false);
    writer->addInput(video);
    writer->addInput(audio);
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(hostTime(kSessionStart));
    auto frame = std::make_shared<PixelBuffer>(64, 36);
    drawBusyFrame(*frame, 1);
    ASSERT_TRUE(video->append(SampleBuffer::screenFrame(frame, hostTime(kSessionStart), CMTime::make(1, 30), {})));
    const auto asbd = AudioStreamDescription::float32(48000, 2, true);
    for (int64_t done = 0; done < 48000 * 4; done += 480)
        audio->append(SampleBuffer::audio(makeToneBlock(480, done, false), asbd,
                                          hostTime(kSessionStart + 4.0 / 30 + double(done) / 48000)));
    // The encoder threads write on their own time: look until both tracks are well on disk.
    FileReport r;
    for (int i = 0; i < 200; ++i) {
        r = probeFile(file("still.mp4"));
        if (r.opened && r.video.size() == 1 && r.audio.size() == 1 && r.video[0].duration > 2.5 &&
            r.audio[0].decodedSamples > 48000 * 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    writer->cancelWriting();
    ASSERT_TRUE(r.opened) << r.error;
    ASSERT_EQ(r.video.size(), 1u);
    ASSERT_EQ(r.audio.size(), 1u);
    EXPECT_GT(r.video[0].duration, 2.5);
    EXPECT_GT(r.audio[0].decodedSamples, 48000 * 2);
}

}  // namespace
}  // namespace orvo::test
