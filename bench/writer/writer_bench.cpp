// Encodes raw BGRA frames and f32le stereo audio through the movie writer, for side-by-side runs
// against the ffmpeg command line on the same input (run.sh).
//   writer_bench generate FRAMES.raw AUDIO.raw [frames=300] [seconds=10]
//   writer_bench encode FRAMES.raw AUDIO.raw OUT.mp4 [width=1920] [height=1080]
//   writer_bench realtime FRAMES.raw AUDIO.raw OUT.mp4 [width=1920] [height=1080]
//   writer_bench encode-crashsafe | realtime-crashsafe ...   as above, written crash-safe
//   writer_bench rewrite MOVIE.mp4     the stop-time rewrite of a fragmented movie, in place
// "encode" waits for room so every sample is written (compare CPU time with ffmpeg); "realtime"
// feeds frames at 30 per second to real-time inputs, as capture does, and reports what the
// writer refused: zero dropped frames means the encoder keeps up.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/faststart_rewrite.h"
#include "platform/movie_writer.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace orvo;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// Screen-like content: a desktop gradient, windows that move, a scrolling text pane and a
// blinking cursor. Deterministic, so every run encodes the same pictures.
void drawScreen(std::vector<uint8_t>& px, int w, int h, int n) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(80 + y / 8);
            p[1] = uint8_t(40 + x / 16);
            p[2] = uint8_t(30);
            p[3] = 255;
        }
    auto rect = [&](int x0, int y0, int rw, int rh, uint8_t b, uint8_t g, uint8_t r) {
        for (int y = std::max(0, y0); y < std::min(h, y0 + rh); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x0 + rw); ++x) {
                uint8_t* p = &px[(size_t(y) * w + x) * 4];
                p[0] = b, p[1] = g, p[2] = r;
            }
    };
    // Text pane scrolling one line every frame: rows of glyph-like bit patterns.
    rect(100, 80, 1100, 900, 250, 250, 250);
    for (int line = 0; line < 56; ++line) {
        int src = line + n;
        int y = 90 + line * 16;
        for (int c = 0; c < 130; ++c) {
            uint32_t g = uint32_t(src * 131 + c * 7919) * 2654435761u;
            if ((g >> 28) < 3) continue;  // spaces
            for (int gy = 0; gy < 11; ++gy)
                for (int gx = 0; gx < 7; ++gx)
                    if ((g >> ((gy * 7 + gx) % 29)) & 1) {
                        uint8_t* p = &px[(size_t(y + gy) * w + 110 + c * 8 + gx) * 4];
                        p[0] = p[1] = p[2] = 20;
                    }
        }
    }
    // Two windows moving across the screen, one with a photo-like gradient.
    int x1 = (n * 6) % (w - 500), y1 = 200 + int(100 * std::sin(n / 20.0));
    rect(x1, y1, 500, 350, 60, 60, 60);
    for (int y = 0; y < 320; ++y)
        for (int x = 0; x < 480; ++x) {
            int yy = y1 + 25 + y, xx = x1 + 10 + x;
            if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
            uint8_t* p = &px[(size_t(yy) * w + xx) * 4];
            p[0] = uint8_t(x * y / 300 + n);
            p[1] = uint8_t((x + n * 3) ^ y);
            p[2] = uint8_t(128 + 100 * std::sin((x + y + n * 4) / 30.0));
        }
    rect(1300, 100 + (n * 4) % 600, 400, 300, 200, 120, 40);
    if ((n / 15) % 2) rect(300, 900, 2, 14, 0, 0, 0);
}

int generate(const char* framesPath, const char* audioPath, int frames, double seconds) {
    FILE* f = std::fopen(framesPath, "wb");
    if (!f) return std::perror(framesPath), 1;
    std::vector<uint8_t> px(size_t(kWidth) * kHeight * 4);
    for (int n = 0; n < frames; ++n) {
        drawScreen(px, kWidth, kHeight, n);
        std::fwrite(px.data(), 1, px.size(), f);
    }
    std::fclose(f);
    FILE* a = std::fopen(audioPath, "wb");
    if (!a) return std::perror(audioPath), 1;
    const int64_t total = int64_t(seconds * 48000);
    for (int64_t i = 0; i < total; ++i) {
        float t = float(i) / 48000.0f;
        float s[2] = {0.3f * std::sin(2 * float(M_PI) * 440 * t) + 0.05f * std::sin(2 * float(M_PI) * 3100 * t),
                      0.25f * std::sin(2 * float(M_PI) * 660 * t + 0.3f * std::sin(t * 3))};
        std::fwrite(s, sizeof s, 1, a);
    }
    std::fclose(a);
    return 0;
}

int encode(const char* framesPath, const char* audioPath, const char* outPath, int w, int h, bool realTime,
           bool crashSafe) {
    FILE* f = std::fopen(framesPath, "rb");
    FILE* a = std::fopen(audioPath, "rb");
    if (!f || !a) return std::fprintf(stderr, "cannot open the raw input\n"), 1;
    auto writer = createMovieWriter(outPath, MovieFileType::mpeg4);
    av_log_set_level(AV_LOG_INFO);  // run.sh compares x264's option line with ffmpeg's
    writer->setShouldOptimizeForNetworkUse(true);
    writer->setCrashSafe(crashSafe);
    auto video = writer->makeVideoInput(VideoSettings{w, h});
    auto audio = writer->makeAudioInput(AudioSettings{});
    video->setExpectsMediaDataInRealTime(realTime);  // otherwise wait for room: every frame is encoded
    audio->setExpectsMediaDataInRealTime(realTime);
    writer->addInput(video);
    writer->addInput(audio);
    if (!writer->startWriting()) return std::fprintf(stderr, "%s\n", writer->error().value_or("").c_str()), 1;
    writer->startSession(CMTime::zero());

    PixelBufferPool pool(w, h, 10);
    constexpr size_t kBlock = 1024;
    const auto asbd = AudioStreamDescription::float32(48000, 2, true);
    auto block = std::make_shared<AudioBlock>(kBlock, 2);  // copied by the writer on append
    int64_t samples = 0;
    bool audioLeft = true;
    int frames = 0, droppedFrames = 0, droppedBlocks = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 0;; ++n) {
        if (realTime) std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(n) * 1000000 / 30));
        PixelBufferRef buf;
        while (!(buf = pool.acquire())) std::this_thread::yield();
        bool got = true;
        for (int y = 0; y < h && got; ++y) got = std::fread(buf->row(y), size_t(w) * 4, 1, f) == 1;
        if (!got) break;
        // Audio up to this frame's end, read in the same order ffmpeg would interleave it.
        while (audioLeft && double(samples) / 48000 < (n + 1) / 30.0) {
            size_t got = std::fread(block->data(), sizeof(float) * 2, kBlock, a);
            if (got == 0) {
                audioLeft = false;
                break;
            }
            block->setFrames(got);
            if (!audio->append(SampleBuffer::audio(block, asbd, CMTime::make(samples, 48000)))) ++droppedBlocks;
            samples += int64_t(got);
        }
        ++frames;
        if (!video->append(SampleBuffer::screenFrame(buf, CMTime::make(n, 30), CMTime::make(1, 30), {})))
            ++droppedFrames;
    }
    while (audioLeft) {
        size_t got = std::fread(block->data(), sizeof(float) * 2, kBlock, a);
        if (got == 0) break;
        block->setFrames(got);
        audio->append(SampleBuffer::audio(block, asbd, CMTime::make(samples, 48000)));
        samples += int64_t(got);
    }
    video->markAsFinished();
    audio->markAsFinished();
    std::promise<void> done;
    writer->finishWriting([&] { done.set_value(); });
    done.get_future().wait();
    std::fclose(f);
    std::fclose(a);
    if (writer->status() != MovieWriter::Status::completed)
        return std::fprintf(stderr, "%s\n", writer->error().value_or("failed").c_str()), 1;
    if (realTime)
        std::printf("dropped %d of %d frames, %d audio blocks; finished %.2f s after the last frame was due\n",
                    droppedFrames, frames, droppedBlocks,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - frames / 30.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    const std::string kSafe = "-crashsafe";
    const bool crashSafe = mode.size() > kSafe.size() && mode.ends_with(kSafe);
    if (crashSafe) mode.resize(mode.size() - kSafe.size());
    if (mode == "rewrite" && argc >= 4) {
        // The packet count the writer's muxer would have kept, counted by the caller.
        auto err = media::rewriteWithIndexInFront(argv[2], MovieFileType::mpeg4, std::atoll(argv[3]),
                                                  [] { return false; });
        if (err) return std::fprintf(stderr, "%s\n", err->c_str()), 1;
        return 0;
    }
    if (mode == "generate" && argc >= 4)
        return generate(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 300, argc > 5 ? std::atof(argv[5]) : 10.0);
    if ((mode == "encode" || mode == "realtime") && argc >= 5)
        return encode(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : kWidth,
                      argc > 6 ? std::atoi(argv[6]) : kHeight, mode == "realtime", crashSafe);
    std::fprintf(stderr, "usage: %s generate FRAMES AUDIO [frames] [seconds] | encode FRAMES AUDIO OUT [w h] | rewrite FILE PACKETS\n", argv[0]);
    return 2;
}
