// Cutting record-stream fragments into fixed blocks: contents in order across fragment edges,
// stamps from the fragment that holds each block's first frame, holes as silence, and a refused
// block dropping only the rest of its fragment.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/linux/pulse_block_cutter.h"

namespace orvo::pulse {
namespace {

constexpr uint32_t kRate = 1000;  // one frame per millisecond
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBlock = 4;
constexpr int64_t kMs = 1'000'000;

struct Fragment {
    size_t frames;
    int64_t startMs;
    bool hole = false;
};
struct Block {
    int64_t startMs;
    std::vector<float> left;  // frame n of the stream carries n + 1 (right: -(n + 1)); 0 is silence
    bool operator==(const Block&) const = default;
};
void PrintTo(const Block& b, std::ostream* os) {
    *os << "{" << b.startMs << "ms:";
    for (float v : b.left) *os << " " << v;
    *os << "}";
}

struct CutCase {
    const char* name;
    std::vector<Fragment> fragments;
    std::vector<int> refused;  // which begin() calls (0-based) refuse
    std::vector<Block> blocks;
    size_t dropped;
};

class BlockCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(BlockCutting, GivesWholeBlocksStampedByTheirFirstFrame) {
    const CutCase& c = GetParam();
    BlockCutter cutter(kRate, kChannels, kBlock);
    std::vector<std::vector<float>> memory;
    std::vector<Block> blocks;
    size_t dropped = 0;
    int begins = 0;
    float next = 1;
    for (const Fragment& f : c.fragments) {
        std::vector<float> data;
        for (size_t i = 0; i < f.frames; ++i, ++next) data.insert(data.end(), {next, -next});
        dropped += cutter.cut(
            f.hole ? nullptr : data.data(), f.frames, f.startMs * kMs,
            [&]() -> float* {
                bool refuse = std::find(c.refused.begin(), c.refused.end(), begins++) != c.refused.end();
                if (refuse) return nullptr;
                memory.emplace_back(kBlock * kChannels, 99.0f);  // garbage the cutter must overwrite
                return memory.back().data();
            },
            [&](int64_t firstNanos) {
                const std::vector<float>& m = memory.back();
                Block b{firstNanos / kMs, {}};
                for (uint32_t i = 0; i < kBlock; ++i) {
                    b.left.push_back(m[i * kChannels]);
                    EXPECT_EQ(m[i * kChannels + 1], -m[i * kChannels]) << "channels stay interleaved";
                }
                EXPECT_EQ(firstNanos % kMs, 0);
                blocks.push_back(b);
            });
    }
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(dropped, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockCutting,
    ::testing::Values(
        CutCase{"AcrossFragmentEdges", {{3, 1000}, {6, 1003}, {2, 1009}}, {}, {{1000, {1, 2, 3, 4}}, {1004, {5, 6, 7, 8}}}, 0},
        // The stamp follows the fragment's own time, not the count of frames before it.
        CutCase{"StampsFromTheHoldingFragment", {{3, 1000}, {5, 1010}}, {}, {{1000, {1, 2, 3, 4}}, {1011, {5, 6, 7, 8}}}, 0},
        CutCase{"SeveralBlocksInOneFragment", {{9, 0}}, {}, {{0, {1, 2, 3, 4}}, {4, {5, 6, 7, 8}}}, 0},
        CutCase{"HolesAreSilence", {{2, 0}, {4, 2, true}, {2, 6}}, {}, {{0, {1, 2, 0, 0}}, {4, {0, 0, 7, 8}}}, 0},
        // A refused block drops the rest of its fragment only; the next fragment starts afresh.
        CutCase{"RefusedBlockDropsTheRestOfItsFragment", {{6, 0}, {4, 6}, {4, 10}}, {1},
                {{0, {1, 2, 3, 4}}, {6, {7, 8, 9, 10}}, {10, {11, 12, 13, 14}}}, 2},
        CutCase{"RefusedFromTheStart", {{5, 0}, {4, 5}}, {0}, {{5, {6, 7, 8, 9}}}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlockCutter, ResetAndANewBlockSizeDropThePartialBlock) {
    for (bool resize : {false, true}) {
        BlockCutter cutter(kRate, 1, kBlock);
        std::vector<float> memory(8, 99.0f);
        std::vector<int64_t> stamps;
        auto begin = [&] { return memory.data(); };
        auto filled = [&](int64_t t) { stamps.push_back(t / kMs); };
        const float a[] = {1, 2, 3};
        cutter.cut(a, 3, 0, begin, filled);
        if (resize) cutter.setBlockFrames(2);
        else cutter.reset();
        const float b[] = {4, 5, 6, 7};
        cutter.cut(b, 4, 50 * kMs, begin, filled);
        if (resize) {
            EXPECT_EQ(stamps, (std::vector<int64_t>{50, 52}));
            EXPECT_EQ(memory[0], 6.0f);
        } else {
            EXPECT_EQ(stamps, std::vector<int64_t>{50});
            EXPECT_EQ(std::vector<float>(memory.begin(), memory.begin() + 4), (std::vector<float>{4, 5, 6, 7}));
        }
    }
}

}  // namespace
}  // namespace orvo::pulse
