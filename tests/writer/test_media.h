#pragma once
// Generated frames and tones for the writer tests.
#include <cmath>
#include <cstdint>
#include <memory>

#include "platform/sample_buffer.h"

namespace orvo::test {

// A frame that changes everywhere each time: moving bars plus per-frame noise, so the encoder
// has to spend its whole bit budget.
inline void drawBusyFrame(PixelBuffer& buf, int64_t n) {
    uint32_t seed = uint32_t(n) * 2654435761u + 1;
    for (int y = 0; y < buf.height(); ++y) {
        uint8_t* row = buf.row(y);
        for (int x = 0; x < buf.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            uint8_t noise = uint8_t(seed >> 27);
            row[4 * x + 0] = uint8_t((x + 3 * n) * 2) ^ noise;
            row[4 * x + 1] = uint8_t((y + 5 * n) * 3) + noise;
            row[4 * x + 2] = uint8_t((x + y + 7 * n)) ^ uint8_t(noise << 2);
            row[4 * x + 3] = 255;
        }
    }
}

// A cheap frame for long recordings: a flat colour that steps with the frame number.
inline void drawFlatFrame(PixelBuffer& buf, int64_t n) {
    for (int y = 0; y < buf.height(); ++y) {
        uint8_t* row = buf.row(y);
        for (int x = 0; x < buf.width(); ++x) {
            row[4 * x + 0] = uint8_t(n);
            row[4 * x + 1] = uint8_t(n >> 8);
            row[4 * x + 2] = uint8_t(x);
            row[4 * x + 3] = 255;
        }
    }
}

// A block of `frames` stereo float samples: a sine on the left channel, silence on the right,
// continuing from sample `offset`; interleaved or planar.
inline AudioBlockRef makeToneBlock(size_t frames, int64_t offset, bool planar, double freq = 440.0,
                                   float amplitude = 0.5f) {
    auto block = std::make_shared<AudioBlock>(frames, 2);
    block->setFrames(frames);
    float* d = block->data();
    for (size_t i = 0; i < frames; ++i) {
        float left = amplitude * float(std::sin(2 * M_PI * freq * double(offset + int64_t(i)) / 48000.0));
        if (planar) {
            d[i] = left;
            d[frames + i] = 0.0f;
        } else {
            d[2 * i] = left;
            d[2 * i + 1] = 0.0f;
        }
    }
    return block;
}

}  // namespace orvo::test
