// The live-streaming path at 1080p30 in real time: a recording (the movie writer at the
// recorder's settings) with the HLS segment manager and the WebSocket preview fed the same frames,
// or the recording alone; and a feeder that paces the same raw frames into ffmpeg. run.sh
// compares them.
//   streaming_bench record FRAMES.raw OUT.mp4 SECONDS                  recording only
//   streaming_bench stream FRAMES.raw OUT.mp4 SECONDS HTTP_URL WS_URL   recording + HLS + WebSocket
//   streaming_bench feed FRAMES.raw SECONDS                             raw frames to stdout at 30 fps
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/movie_writer.h"
#include "platform/pixel_buffer.h"
#include "platform/executor.h"
#include "streaming/hls_segment_manager.h"
#include "streaming/websocket_streamer.h"

using namespace orvo;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;
// The X11 capture's pool at the recorder's queue depth: 5 + 3 buffers.
constexpr size_t kCapturePool = 8;

struct Frames {
    const uint8_t* data = nullptr;
    size_t count = 0;
};

Frames mapFrames(const char* path) {
    int fd = ::open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(path);
        std::exit(1);
    }
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return {static_cast<const uint8_t*>(p), size_t(st.st_size) / kFrameBytes};
}

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

int feed(const char* path, double seconds) {
    Frames frames = mapFrames(path);
    const auto start = std::chrono::steady_clock::now();
    const int64_t total = int64_t(seconds * kFps);
    for (int64_t i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000LL / kFps));
        const uint8_t* src = frames.data + size_t(i % int64_t(frames.count)) * kFrameBytes;
        for (size_t done = 0; done < kFrameBytes;) {
            ssize_t n = ::write(1, src + done, kFrameBytes - done);
            if (n <= 0) return 1;
            done += size_t(n);
        }
    }
    return 0;
}

int run(bool streaming, const char* path, const char* out, double seconds, const char* httpURL, const char* wsURL) {
    Frames frames = mapFrames(path);
    auto writer = createMovieWriter(out, MovieFileType::mpeg4);
    writer->setShouldOptimizeForNetworkUse(true);
    VideoSettings vs;
    vs.width = kWidth;
    vs.height = kHeight;
    auto video = writer->makeVideoInput(vs);
    video->setExpectsMediaDataInRealTime(true);
    auto adaptor = writer->makePixelBufferAdaptor(video, kWidth, kHeight);
    writer->addInput(video);
    if (!writer->startWriting()) return 1;

    Executor executor;
    std::shared_ptr<HLSSegmentManager> hls;
    std::shared_ptr<WebSocketStreamer> ws;
    if (streaming) {
        hls = std::make_shared<HLSSegmentManager>(executor, httpURL, 2.0, StreamingDiagnostics{});
        hls->start();
        ws = std::make_shared<WebSocketStreamer>(wsURL);
        ws->connect();
    }
    PixelBufferPool pool(kWidth, kHeight, kCapturePool);
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int64_t total = int64_t(seconds * kFps);
    int64_t written = 0, poolMisses = 0;
    const CMTime t0 = CMTime::make(1000, 1);
    writer->startSession(t0);
    for (int64_t i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000LL / kFps));
        PixelBufferRef buffer = pool.acquire();
        if (!buffer) {  // every buffer is held downstream: the capture skips this frame
            ++poolMisses;
            continue;
        }
        const uint8_t* src = frames.data + size_t(i % int64_t(frames.count)) * kFrameBytes;
        for (int y = 0; y < kHeight; ++y) std::memcpy(buffer->row(y), src + size_t(y) * kWidth * 4, size_t(kWidth) * 4);
        const CMTime pts = t0 + CMTime::make(i, kFps);
        auto sample = SampleBuffer::screenFrame(buffer, pts, CMTime::make(1, kFps), FrameStatus::complete);
        if (video->isReadyForMoreMediaData() && adaptor->append(buffer, pts)) ++written;
        if (hls) hls->processSampleBuffer(sample, SampleKind::screen);
        if (ws) ws->processSampleBuffer(sample, SampleKind::screen);
    }
    if (hls) hls->stop();
    if (ws) ws->stop();
    if (hls) hls->awaitDelivery(std::chrono::seconds(10));
    video->markAsFinished();
    std::promise<void> done;
    writer->finishWriting([&] { done.set_value(); });
    done.get_future().wait();
    std::printf("offered %lld written %lld pool_misses %lld hls_dropped %lld ws_sent %lld ws_dropped %lld cpu %.2f\n",
                (long long)total, (long long)written, (long long)poolMisses,
                (long long)(hls ? hls->samplesDropped() : 0), (long long)(ws ? ws->framesSent() : 0),
                (long long)(ws ? ws->framesDropped() : 0), cpuSeconds() - cpuStart);
    return writer->status() == MovieWriter::Status::completed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "feed" && argc > 3) return feed(argv[2], std::atof(argv[3]));
    if (mode == "record" && argc > 4) return run(false, argv[2], argv[3], std::atof(argv[4]), nullptr, nullptr);
    if (mode == "stream" && argc > 6) return run(true, argv[2], argv[3], std::atof(argv[4]), argv[5], argv[6]);
    std::fprintf(stderr, "usage: see the top of streaming_bench.cpp\n");
    return 2;
}
