// Where audio blocks land on the file's sample clock.
#include <gtest/gtest.h>

#include <vector>

#include "platform/media/audio_timeline.h"

namespace orvo::media {
namespace {

struct Block {
    int64_t position;
    size_t frames;
    int64_t silence;  // expected
    size_t skip;      // expected
};

struct TimelineCase {
    const char* name;
    std::vector<Block> blocks;
    int64_t next;
};

TEST(AudioTimeline, PlacesBlocksByCountFillingGapsAndTrimmingOverlaps) {
    const std::vector<TimelineCase> cases = {
        {"a late first block gets silence before it", {{6400, 480, 6400, 0}, {6880, 480, 0, 0}}, 7360},
        {"even a little late", {{3, 480, 3, 0}}, 483},
        {"jitter within a frame is ignored", {{0, 480, 0, 0}, {480 + 1024, 480, 0, 0}, {960 - 1024, 480, 0, 0}}, 1440},
        {"a gap of more than a frame is filled", {{0, 480, 0, 0}, {480 + 1025, 480, 1025, 0}}, 1985},
        {"an overlap of more than a frame is trimmed", {{0, 4800, 0, 0}, {4800 - 2000, 2400, 0, 2000}}, 5200},
        {"a block wholly inside what was written is dropped", {{0, 4800, 0, 0}, {1000, 1200, 0, 1200}}, 4800},
        {"a first block before the start loses its early part", {{-300, 480, 0, 300}, {180, 480, 0, 0}}, 660},
        {"a first block wholly before the start", {{-600, 480, 0, 480}, {0, 480, 0, 0}}, 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioTimeline t;
        for (const auto& b : c.blocks) {
            auto p = t.place(b.position, b.frames);
            EXPECT_EQ(p.silence, b.silence);
            EXPECT_EQ(p.skip, b.skip);
        }
        EXPECT_EQ(t.nextSample(), c.next);
    }
}

}  // namespace
}  // namespace orvo::media
