#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/mic_tap.h"
#include "platform/audio_services.h"

using namespace orvo;

// Twenty minutes of 4096-frame tap blocks through the real resampler: whatever the hardware rate, the
// converter must not build up a backlog, or the microphone drifts behind its timestamps.
TEST(MicConversion, NoBacklogBuildsUpOverTwentyMinutes) {
    struct Case { double rate; uint32_t channels; };
    for (Case c : {Case{44100, 2}, Case{48000, 1}, Case{16000, 1}, Case{96000, 2}}) {
        auto converter = makeAudioConverter(AudioFormat{c.rate, c.channels, false}, AudioFormat{48000, 1, false});
        ASSERT_TRUE(converter);
        std::vector<std::vector<float>> planes(c.channels, std::vector<float>(4096));
        std::vector<const float*> pointers;
        for (auto& p : planes) pointers.push_back(p.data());
        AudioFormat format{c.rate, c.channels, false};
        AudioPCMBufferView view{&format, pointers.data(), 4096};
        std::vector<float> out(convertedCapacity(4096, c.rate));
        int64_t blocks = int64_t(1200 * c.rate / 4096), produced = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            int64_t n = converter->convert(view, out.data(), uint32_t(out.size()));
            ASSERT_GE(n, 0);
            produced += n;
        }
        double expected = double(blocks) * 4096 * 48000 / c.rate;
        EXPECT_NEAR(double(produced), expected, 64) << c.rate;  // the resampler's own delay, no more
    }
    EXPECT_EQ(convertedCapacity(4096, 48000), 4096u);
    EXPECT_EQ(convertedCapacity(4096, 44100), 4459u);
}
