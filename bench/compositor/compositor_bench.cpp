// Time per 1920x1080 frame of the camera bubble, ours against ffmpeg's filter graph doing the
// same work (scale the camera, apply the rounded alpha mask, overlay it), on the same frames,
// alternating frame by frame (and which goes first) so machine load hits both alike.
//
// Ours is split as it runs in the helper: the camera thread scales each camera frame to the
// bubble (once per camera frame), the screen sample path composites. "total" is both, the work
// ffmpeg's graph does per frame. Both run on one thread (the graph with nb_threads = 1 unless
// --ffmpeg-threads says otherwise).
//
//   compositor_bench [--frames N] [--ffmpeg-threads N]
#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera/bgra_scale.h"
#include "camera/camera_compositor.h"
#include "camera/overlay_geometry.h"
#include "camera/rounded_mask.h"
#include "platform/synthetic/camera_pattern.h"
#include "platform/synthetic/test_pattern.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvo::PixelBuffer;
using orvo::PixelBufferRef;

constexpr int W = 1920, H = 1080, CW = 1280, CH = 720;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
    double median, p99, worst;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.99), v.back()};
}

void die(const char* what, int err) {
    char text[128];
    av_strerror(err, text, sizeof text);
    std::fprintf(stderr, "%s: %s\n", what, text);
    std::exit(1);
}

AVFrame* frameOf(const PixelBuffer& b, AVPixelFormat format = AV_PIX_FMT_BGRA) {
    AVFrame* f = av_frame_alloc();
    f->format = format;
    f->width = b.width();
    f->height = b.height();
    if (int r = av_frame_get_buffer(f, 64); r < 0) die("av_frame_get_buffer", r);
    av_image_copy_plane(f->data[0], f->linesize[0], b.data(), int(b.bytesPerRow()), b.width() * 4, b.height());
    return f;
}

// The same graph ffmpeg -filter_complex would build.
class FfmpegGraph {
public:
    FfmpegGraph(const orvo::OverlayRect& r, orvo::ScaledSize fit, int threads) {
        graph_ = avfilter_graph_alloc();
        graph_->nb_threads = threads;
        char desc[1024];
        std::snprintf(desc, sizeof desc,
                      "buffer=video_size=%dx%d:pix_fmt=bgra:time_base=1/30[screen];"
                      "buffer=video_size=%dx%d:pix_fmt=bgra:time_base=1/30[cam];"
                      "buffer=video_size=%dx%d:pix_fmt=gray:time_base=1/30[mask];"
                      "[cam]scale=%d:%d:flags=bilinear[scaled];"
                      "[scaled][mask]alphamerge[bubble];"
                      "[screen][bubble]overlay=x=%d:y=%d:format=rgb,format=bgra,buffersink",
                      W, H, CW, CH, fit.width, fit.height, fit.width, fit.height, r.x, r.y + r.height - fit.height);
        AVFilterInOut *in = nullptr, *out = nullptr;
        if (int e = avfilter_graph_parse2(graph_, desc, &in, &out); e < 0) die("avfilter_graph_parse2", e);
        avfilter_inout_free(&in);
        avfilter_inout_free(&out);
        if (int e = avfilter_graph_config(graph_, nullptr); e < 0) die("avfilter_graph_config", e);
        for (unsigned i = 0; i < graph_->nb_filters; ++i) {
            AVFilterContext* f = graph_->filters[i];
            const std::string kind = f->filter->name;
            if (kind == "buffer") sources_.push_back(f);
            if (kind == "buffersink") sink_ = f;
        }
        result_ = av_frame_alloc();
    }
    ~FfmpegGraph() {
        av_frame_free(&result_);
        avfilter_graph_free(&graph_);
    }
    // One composite: the three inputs in, the output frame out (kept until the next call).
    const AVFrame* run(AVFrame* screen, AVFrame* cam, AVFrame* mask, int64_t pts) {
        av_frame_unref(result_);
        for (auto [src, frame] : {std::pair{sources_[0], screen}, {sources_[1], cam}, {sources_[2], mask}}) {
            frame->pts = pts;
            if (int e = av_buffersrc_add_frame_flags(src, frame, AV_BUFFERSRC_FLAG_KEEP_REF); e < 0) die("buffersrc", e);
        }
        if (int e = av_buffersink_get_frame(sink_, result_); e < 0) die("buffersink", e);
        return result_;
    }

private:
    AVFilterGraph* graph_ = nullptr;
    std::vector<AVFilterContext*> sources_;  // screen, cam, mask, in the order of the description
    AVFilterContext* sink_ = nullptr;
    AVFrame* result_ = nullptr;
};

// Mean absolute difference of the colour channels over the bubble, and the largest difference
// outside it.
void compare(const PixelBuffer& ours, const AVFrame* theirs, const orvo::OverlayRect& r, double& inside, int& outside) {
    double sum = 0;
    long count = 0;
    outside = 0;
    for (int y = 0; y < H; ++y) {
        const uint8_t* a = ours.row(y);
        const uint8_t* b = theirs->data[0] + size_t(y) * theirs->linesize[0];
        const bool rowIn = y >= r.y && y < r.y + r.height;
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int(a[4 * x + c]) - int(b[4 * x + c]));
                if (rowIn && x >= r.x && x < r.x + r.width) {
                    sum += d;
                    ++count;
                } else {
                    outside = std::max(outside, d);
                }
            }
    }
    inside = count ? sum / double(count) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    int threads = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--frames")) frames = std::max(20, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--ffmpeg-threads")) threads = std::max(0, std::atoi(argv[i + 1]));
    }
    av_log_set_level(AV_LOG_ERROR);

    // Distinct inputs, so no cache holds a whole frame: a ring of screens and camera frames.
    constexpr int kRing = 8;
    std::vector<PixelBufferRef> screens, cams;
    for (int i = 0; i < kRing; ++i) {
        screens.push_back(std::make_shared<PixelBuffer>(W, H));
        orvo::synthetic::drawTestPattern(*screens.back(), uint32_t(i), i / 30.0 * 7);
        cams.push_back(std::make_shared<PixelBuffer>(CW, CH));
        orvo::synthetic::drawCameraPattern(*cams.back(), CW, CH, i * 7, 30);
    }
    std::vector<AVFrame*> screenFrames, camFrames;
    for (int i = 0; i < kRing; ++i) {
        screenFrames.push_back(frameOf(*screens[i]));
        camFrames.push_back(frameOf(*cams[i]));
    }

    std::printf("camera bubble on %dx%d screen frames, %dx%d camera, %d frames per size, ffmpeg graph threads %d\n", W,
                H, CW, CH, frames, threads);
    std::printf("%-7s %-10s | %-24s | %-24s | %-24s | %s\n", "size", "bubble", "ours sample path ms",
                "ours total ms", "ffmpeg graph ms", "total/ffmpeg");
    std::printf("%-7s %-10s | %-24s | %-24s | %-24s |\n", "", "", "median   p99   worst", "median   p99   worst",
                "median   p99   worst");
    for (const char* size : {"small", "medium", "large", "other"}) {
        const auto rect = *orvo::overlayRect(W, H, CW, CH, orvo::cameraSizeFraction(size), orvo::CameraCorner::bottomRight);
        const auto fit = orvo::aspectFitSize(CW, CH, rect.width, rect.height);
        // The mask ffmpeg gets: our rounded mask over the fitted camera's part of the bubble.
        const orvo::RoundedMask mask(rect.width, rect.height);
        AVFrame* maskFrame = av_frame_alloc();
        maskFrame->format = AV_PIX_FMT_GRAY8;
        maskFrame->width = fit.width;
        maskFrame->height = fit.height;
        av_frame_get_buffer(maskFrame, 64);
        av_image_copy_plane(maskFrame->data[0], maskFrame->linesize[0],
                            mask.data() + size_t(rect.height - fit.height) * mask.bytesPerRow(), int(mask.bytesPerRow()),
                            fit.width, fit.height);

        FfmpegGraph graph(rect, fit, threads);
        orvo::CameraCompositor compositor;
        std::vector<PixelBufferRef> scaled;
        for (int i = 0; i < 3; ++i) scaled.push_back(std::make_shared<PixelBuffer>(fit.width, fit.height));

        std::vector<double> samplePath, total, ffmpeg;
        constexpr int kWarmUp = 10;
        double inside = 0;
        int outside = 0;
        for (int i = 0; i < frames + kWarmUp; ++i) {
            const int k = i % kRing;
            auto runOurs = [&] {
                const auto t0 = Clock::now();
                orvo::scaleBgra(*cams[k], *scaled[i % 3]);  // the camera thread's part
                const auto t1 = Clock::now();
                PixelBufferRef out = compositor.compositeFrames(screens[k], cams[k], scaled[i % 3], size, "bottomRight");
                const auto t2 = Clock::now();
                if (i >= kWarmUp) {
                    samplePath.push_back(ms(t2 - t1));
                    total.push_back(ms(t2 - t0));
                }
                return out;
            };
            auto runTheirs = [&] {
                const auto t0 = Clock::now();
                const AVFrame* out = graph.run(screenFrames[k], camFrames[k], maskFrame, i);
                if (i >= kWarmUp) ffmpeg.push_back(ms(Clock::now() - t0));
                return out;
            };
            PixelBufferRef ours;
            const AVFrame* theirs;
            if (i % 2) {
                ours = runOurs();
                theirs = runTheirs();
            } else {
                theirs = runTheirs();
                ours = runOurs();
            }
            if (i == kWarmUp) compare(*ours, theirs, rect, inside, outside);
        }
        const Stats s = stats(samplePath), t = stats(total), f = stats(ffmpeg);
        std::printf("%-7s %4dx%-5d | %6.3f %6.3f %6.3f     | %6.3f %6.3f %6.3f     | %6.3f %6.3f %6.3f     | %.3f\n",
                    size, rect.width, rect.height, s.median, s.p99, s.worst, t.median, t.p99, t.worst, f.median, f.p99,
                    f.worst, t.median / f.median);
        std::printf("        same output: mean |difference| in the bubble %.2f, largest outside it %d\n", inside, outside);
        av_frame_free(&maskFrame);
    }
    for (AVFrame* f : screenFrames) av_frame_free(&f);
    for (AVFrame* f : camFrames) av_frame_free(&f);
    return 0;
}
