// Crash-safe writing: fragments while writing, then the same plain file a plain writer makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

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
        auto err = media::rewriteWithIndexInFront(file("frag.mp4"), MovieFileType::mpeg4, c.interrupted);
        EXPECT_TRUE(err.has_value());
        EXPECT_TRUE(readAll(file("frag.mp4")) == before);
        EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"frag.mp4"});
    }
    // Left alone, the same rewrite puts a plain file in its place.
    ASSERT_EQ(media::rewriteWithIndexInFront(file("frag.mp4"), MovieFileType::mpeg4, [] { return false; }),
              std::nullopt);
    FileReport plain = probeFile(file("frag.mp4"));
    EXPECT_TRUE(plain.moovBeforeMdat());
    // Within one AAC frame: the fragmented file's reader may keep the encoder's priming frame.
    EXPECT_NEAR(double(plain.audio[0].decodedSamples), double(partial.audio[0].decodedSamples), 1024);
    EXPECT_EQ(filesIn(dir_), std::vector<std::string>{"frag.mp4"});
    // Through a symbolic link the link's target is rewritten and the link stays.
    std::filesystem::create_symlink("frag.mp4", file("link.mp4"));
    ASSERT_EQ(media::rewriteWithIndexInFront(file("link.mp4"), MovieFileType::mpeg4, [] { return false; }),
              std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(file("link.mp4")));
    EXPECT_TRUE(probeFile(file("frag.mp4")).moovBeforeMdat());
    EXPECT_EQ(filesIn(dir_), (std::vector<std::string>{"frag.mp4", "link.mp4"}));
    std::filesystem::remove(file("link.mp4"));
}

}  // namespace
}  // namespace orvo::test
