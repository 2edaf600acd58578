// Test tool: one window with moving or flashing content, for recordings on a real X server.
//
//   orvo_animate [--geometry x,y,w,h] [--title text] cycle [--fps n]
//       A new background colour and moving bars on every step (default 60 steps a second,
//       step n shown at n/fps seconds), so every captured frame differs from the one before.
//   orvo_animate [--geometry x,y,w,h] [--title text] flash --at t1,t2,... [--length s]
//       Black, turning white at the given CLOCK_MONOTONIC instants (seconds) for `length`
//       seconds (default 0.2). Prints "flash <before> <after>" per flash: the clock read just
//       before the fill was sent and just after the server confirmed it. Then "done".
//
// Prints "ready <window id>" once the window is mapped and drawn, and keeps it until its
// standard input closes. Default geometry: the whole 1920x1080 first monitor.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "x11_test_windows.h"

namespace {

double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void sleepUntil(double t) {
    timespec ts{};
    ts.tv_sec = time_t(t);
    ts.tv_nsec = long((t - double(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// True once standard input has reached its end (the test let go of us).
bool inputClosed(int timeoutMs) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[256];
    return read(0, buf, sizeof buf) <= 0;
}

std::vector<double> splitNumbers(const std::string& text) {
    std::vector<double> out;
    std::stringstream ss(text);
    for (std::string part; std::getline(ss, part, ',');) out.push_back(std::stod(part));
    return out;
}

class Painter {
public:
    Painter(orvo::test::TestWindows& windows, xcb_window_t w, int width, int height)
        : windows_(windows), w_(w), width_(width), height_(height) {
        gc_ = xcb_generate_id(windows.conn());
        uint32_t v = 0;
        xcb_create_gc(windows.conn(), gc_, w, XCB_GC_FOREGROUND, &v);
    }

    void fill(uint32_t rgb, int x, int y, int width, int height) {
        uint32_t v = orvo::test::TestWindows::pixel(rgb);
        xcb_change_gc(windows_.conn(), gc_, XCB_GC_FOREGROUND, &v);
        xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
        xcb_poly_fill_rectangle(windows_.conn(), w_, gc_, 1, &r);
    }
    void fillAll(uint32_t rgb) { fill(rgb, 0, 0, width_, height_); }

    // Step n of the cycle: a background that never repeats two steps running, and bars that
    // move by a few pixels per step.
    void cycleStep(uint64_t n) {
        fillAll(uint32_t(((n * 53) % 200 + 20) << 16 | ((n * 97) % 200 + 20) << 8 | ((n * 31) % 200 + 20)));
        const int bars = 6;
        for (int i = 0; i < bars; ++i) {
            int bw = width_ / 10, bh = height_ / 8;
            int span = std::max(width_ - bw, 1);
            int x = int((n * uint64_t(7 + 3 * i)) % uint64_t(2 * span));
            if (x >= span) x = 2 * span - x;
            int y = (height_ - bh) * i / std::max(bars - 1, 1);
            fill(0x101010u * uint32_t(2 + 2 * i) ^ 0x00A0F0u, x, y, bw, bh);
        }
        windows_.sync();
    }

    void sync() { windows_.sync(); }

private:
    orvo::test::TestWindows& windows_;
    xcb_window_t w_;
    int width_, height_;
    xcb_gcontext_t gc_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: orvo_animate [--geometry x,y,w,h] [--title text] cycle [--fps n]\n"
                 "       orvo_animate [--geometry x,y,w,h] [--title text] flash --at t1,t2,... [--length s]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    orvo::test::WindowSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.rgb = 0x000000;
    spec.title = "Orvo Animation";
    spec.instance = "orvo_animate";
    spec.klass = "OrvoAnimate";
    spec.pid = getpid();
    std::string mode;
    double fps = 60.0, length = 0.2;
    std::vector<double> at;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            bool hasValue = i + 1 < argc;
            if (a == "--geometry" && hasValue) {
                std::vector<double> g = splitNumbers(argv[++i]);
                if (g.size() != 4 || g[2] < 1 || g[3] < 1) return usage();
                spec.x = int(g[0]), spec.y = int(g[1]), spec.width = int(g[2]), spec.height = int(g[3]);
            } else if (a == "--title" && hasValue) {
                spec.title = argv[++i];
            } else if (a == "--fps" && hasValue) {
                fps = std::stod(argv[++i]);
            } else if (a == "--at" && hasValue) {
                at = splitNumbers(argv[++i]);
            } else if (a == "--length" && hasValue) {
                length = std::stod(argv[++i]);
            } else if (a == "cycle" || a == "flash") {
                mode = a;
            } else {
                return usage();
            }
        }
    } catch (const std::exception&) {
        return usage();
    }
    if (mode.empty() || !(fps > 0) || !(length > 0)) return usage();

    orvo::test::TestWindows windows;
    if (!windows.ok()) {
        std::fprintf(stderr, "orvo_animate: cannot open the X display\n");
        return 1;
    }
    xcb_window_t w = windows.create(spec);
    Painter painter(windows, w, spec.width, spec.height);
    if (mode == "cycle")
        painter.cycleStep(0);
    else
        painter.fillAll(0x000000), painter.sync();
    std::printf("ready %u\n", w);
    std::fflush(stdout);

    if (mode == "cycle") {
        // Steps follow the clock and a starved animator skips some, so what a captured frame
        // shows (how far the bars moved since the last one) depends on its time, not on load.
        const double start = nowSeconds();
        for (uint64_t n = 1;; ++n) {
            sleepUntil(start + double(n) / fps);
            if (inputClosed(0)) return 0;
            n = std::max(n, uint64_t((nowSeconds() - start) * fps));
            painter.cycleStep(n);
        }
    }

    for (double t : at) {
        sleepUntil(t);
        double before = nowSeconds();
        painter.fillAll(0xFFFFFF);
        painter.sync();
        double after = nowSeconds();
        std::printf("flash %.6f %.6f\n", before, after);
        std::fflush(stdout);
        sleepUntil(t + length);
        painter.fillAll(0x000000);
        painter.sync();
    }
    std::printf("done\n");
    std::fflush(stdout);
    while (!inputClosed(-1)) {
    }
    return 0;
}
