#pragma once
// Generated capture for the streamer tests: screen frames and audio blocks on a host-like clock,
// handed over in the order a capture delivers them (a frame when taken, an audio block when its
// last sample has arrived), and the diagnostics a streamer prints.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sample_buffer.h"
#include "streaming/streaming_diagnostics.h"
#include "streaming/streaming_output.h"
#include "test_media.h"

namespace orvo::test {

inline CMTime hostSeconds(double s) { return CMTime::make(int64_t(std::llround(s * 1e9)), 1000000000); }

struct FeedSpec {
    int width = 160, height = 90;
    double start = 1000.0;   // capture time of the first frame
    double seconds = 3.0;    // of media
    double fps = 30;
    size_t audioBlock = 480;  // 10 ms
    bool audioBeforeFirstFrame = false;
    bool microphoneToo = false;  // every audio block also arrives as a microphone sample
    std::chrono::microseconds pace{1500};  // wall time between samples
};

struct FeedResult {
    int64_t frames = 0;
    int64_t audioSamples = 0;  // per channel
};

inline FeedResult feedCapture(StreamingOutput& out, const FeedSpec& spec) {
    struct Event {
        double arrival;
        bool screen;
        double pts;
        int64_t n;
    };
    std::vector<Event> events;
    const int64_t frames = int64_t(std::llround(spec.seconds * spec.fps));
    for (int64_t i = 0; i < frames; ++i) events.push_back({spec.start + i / spec.fps, true, spec.start + i / spec.fps, i});
    const double block = double(spec.audioBlock) / 48000;
    const double audioStart = spec.audioBeforeFirstFrame ? spec.start - 0.1 : spec.start;
    for (int64_t j = 0; audioStart + j * block < spec.start + spec.seconds; ++j)
        events.push_back({audioStart + (j + 1) * block, false, audioStart + j * block, j});
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.arrival < b.arrival; });
    const auto asbd = AudioStreamDescription::float32(48000, 2, true);
    FeedResult result;
    for (const Event& e : events) {
        if (e.screen) {
            auto image = std::make_shared<PixelBuffer>(spec.width, spec.height);
            drawFlatFrame(*image, e.n);
            out.processSampleBuffer(
                SampleBuffer::screenFrame(image, hostSeconds(e.pts), CMTime::make(1, 30), FrameStatus::complete),
                SampleKind::screen);
            ++result.frames;
        } else {
            auto sample = SampleBuffer::audio(makeToneBlock(spec.audioBlock, e.n * int64_t(spec.audioBlock), false), asbd,
                                              hostSeconds(e.pts));
            out.processSampleBuffer(sample, SampleKind::audio);
            if (spec.microphoneToo) {
                sample.setKind(SampleKind::microphone);
                out.processSampleBuffer(sample, SampleKind::microphone);
            }
            if (e.pts >= spec.start) result.audioSamples += int64_t(spec.audioBlock);
        }
        std::this_thread::sleep_for(spec.pace);
    }
    return result;
}

// Collects what a streamer prints and sends as "debug" responses.
struct CapturedDiagnostics {
    std::mutex mutex;
    std::vector<std::string> lines, debug;

    StreamingDiagnostics sink() {
        return {[this](const std::string& l) {
                    std::lock_guard lock(mutex);
                    lines.push_back(l);
                },
                [this](const std::string& d) {
                    std::lock_guard lock(mutex);
                    debug.push_back(d);
                }};
    }
    bool printed(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    int64_t count(const std::string& prefix) {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
};

}  // namespace orvo::test
