// Test tool: a full-screen Wayland client whose every frame carries its number, for recordings
// through the ScreenCast portal.
//
//   orvo_wl_animate [--fps n]
//
// Step n (shown at n/fps seconds) fills the surface with a background that never repeats two
// steps running (the same colours as orvo_animate's cycle), draws a bar that moves a few pixels
// per step in the lower half, and writes n as 16 bits in a strip of 16 squares of 60x60 pixels
// across the top-left (white = 1, black = 0, most significant first), which survives H.264.
// The band from y = 300 to 700 stays plain background, so a test can find the pointer there.
// Prints "ready" once the first frame is on screen and keeps animating until standard input
// closes.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

// The monotonic clock does not jump when the system time is set, so the step times stay even.
double nowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One shared-memory frame. busy is set when the frame is committed and cleared by the compositor's
// release event; until then its pixels must not be redrawn.
struct Buffer {
    wl_buffer* buffer = nullptr;
    uint32_t* pixels = nullptr;
    bool busy = false;
};

// State shared by the listeners and the main loop. pendingW and pendingH hold the size last
// proposed, width and height the size in force, and bufW and bufH the size the buffers were made
// for. A difference between the last two pairs tells the loop to rebuild.
struct App {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xsurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    int width = 0, height = 0;
    int pendingW = 0, pendingH = 0;
    bool configured = false;
    bool closed = false;
    Buffer buffers[3];
    int bufW = 0, bufH = 0;
};

void bufferRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener = {bufferRelease};

// A client that leaves pings unanswered may be treated as hung by the compositor.
void wmPing(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWmListener = {wmPing};

void global(void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
    auto* a = static_cast<App*>(data);
    std::string i = iface;
    if (i == wl_compositor_interface.name)
        a->compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
    else if (i == wl_shm_interface.name)
        a->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
    else if (i == xdg_wm_base_interface.name) {
        a->wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(a->wm, &kWmListener, a);
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

// This event closes a configure sequence, so the size noted by toplevelConfigure takes effect
// here. A proposed size of 0 leaves the choice to the client: the current size is kept, or 1920 by
// 1080 is used if there is none yet.
void surfaceConfigure(void* data, xdg_surface* s, uint32_t serial) {
    auto* a = static_cast<App*>(data);
    xdg_surface_ack_configure(s, serial);
    if (a->pendingW > 0 && a->pendingH > 0) a->width = a->pendingW, a->height = a->pendingH;
    if (a->width <= 0) a->width = 1920, a->height = 1080;
    a->configured = true;
}
const xdg_surface_listener kSurfaceListener = {surfaceConfigure};

void toplevelConfigure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
    auto* a = static_cast<App*>(data);
    a->pendingW = w;
    a->pendingH = h;
}
void toplevelClose(void* data, xdg_toplevel*) { static_cast<App*>(data)->closed = true; }
// xdg_wm_base is bound at version 1, which does not send this event or the next. The handlers only
// fill their places in the listener table.
void toplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevelListener = {toplevelConfigure, toplevelClose, toplevelBounds, toplevelCapabilities};

// Replaces all three buffers with new ones of the current size. Returns false when memory cannot
// be created or mapped, and main then exits.
bool makeBuffers(App& a) {
    for (Buffer& b : a.buffers) {
        // The old mappings have the old size, so bufW and bufH may be updated only after this
        // loop.
        if (b.buffer) wl_buffer_destroy(b.buffer), munmap(b.pixels, size_t(a.bufW) * a.bufH * 4);
        b = Buffer{};
    }
    const size_t size = size_t(a.width) * a.height * 4;
    for (Buffer& b : a.buffers) {
        int fd = memfd_create("orvo-wl-animate", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, off_t(size)) != 0) return false;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return false;
        wl_shm_pool* pool = wl_shm_create_pool(a.shm, fd, int32_t(size));
        b.buffer = wl_shm_pool_create_buffer(pool, 0, a.width, a.height, a.width * 4, WL_SHM_FORMAT_XRGB8888);
        // The buffer keeps the pool's memory alive, and the mapping survives closing the
        // descriptor, so neither handle is needed any longer.
        wl_shm_pool_destroy(pool);
        close(fd);
        b.pixels = static_cast<uint32_t*>(p);
        // The listener gets the address of this array element, so the App must not be moved or
        // copied while its buffers are in use.
        wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
    }
    a.bufW = a.width;
    a.bufH = a.height;
    return true;
}

// stride counts pixels, not bytes. Nothing is clipped, so the rectangle must lie inside the
// buffer.
void fill(uint32_t* px, int stride, int x0, int y0, int w, int h, uint32_t rgb) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) px[size_t(y) * stride + x] = rgb;
}

void draw(App& a, Buffer& b, uint64_t n) {
    // Each channel stays between 20 and 219, so the background is never the pure black or white of
    // the number squares. Step 1 gives 73, 117, 51 and step 2 gives 126, 214, 82.
    const uint32_t bg = uint32_t(((n * 53) % 200 + 20) << 16 | ((n * 97) % 200 + 20) << 8 | ((n * 31) % 200 + 20));
    fill(b.pixels, a.width, 0, 0, a.width, a.height, bg);
    const int bw = a.width / 10, bh = a.height / 8;
    const int span = a.width - bw;
    // The bar runs to and fro. At width 1920 the span is 1728 and the cycle 3456: step 246 puts it
    // at 1722, and step 247 reaches 1729, which is mirrored to 1727.
    int x = int((n * 7) % uint64_t(2 * span));
    if (x >= span) x = 2 * span - x;
    fill(b.pixels, a.width, x, a.height - bh - 40, bw, bh, 0x10A0F0);
    for (int bit = 0; bit < 16; ++bit) {
        // Step 5 turns squares 13 and 15 white. Only the low 16 bits are shown, so the number
        // starts again from 0 at step 65536.
        bool one = (n >> (15 - bit)) & 1;
        fill(b.pixels, a.width, bit * 60, 0, 60, 60, one ? 0xFFFFFF : 0x000000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    double fps = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc) fps = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: orvo_wl_animate [--fps n]\n");
            return 2;
        }
    }
    App a;
    a.display = wl_display_connect(nullptr);
    if (!a.display) {
        std::fprintf(stderr, "orvo_wl_animate: no Wayland compositor\n");
        return 1;
    }
    wl_registry* reg = wl_display_get_registry(a.display);
    wl_registry_add_listener(reg, &kRegistryListener, &a);
    // Waits until the compositor has announced its globals, so the pointers tested next have been
    // filled in.
    wl_display_roundtrip(a.display);
    if (!a.compositor || !a.shm || !a.wm) {
        std::fprintf(stderr, "orvo_wl_animate: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    a.surface = wl_compositor_create_surface(a.compositor);
    a.xsurface = xdg_wm_base_get_xdg_surface(a.wm, a.surface);
    xdg_surface_add_listener(a.xsurface, &kSurfaceListener, &a);
    a.toplevel = xdg_surface_get_toplevel(a.xsurface);
    xdg_toplevel_add_listener(a.toplevel, &kToplevelListener, &a);
    xdg_toplevel_set_title(a.toplevel, "Orvo Wayland Animation");
    xdg_toplevel_set_app_id(a.toplevel, "orvo_wl_animate");
    xdg_toplevel_set_fullscreen(a.toplevel, nullptr);
    // A first commit without a buffer asks for the initial configure. Attaching a buffer before
    // that event has been acknowledged is a protocol error.
    wl_surface_commit(a.surface);
    while (!a.configured && wl_display_dispatch(a.display) >= 0) {
    }
    // Fullscreen arrives in a later configure; wait for it briefly.
    for (double until = nowSeconds() + 2; a.width != 1920 && nowSeconds() < until;) {
        if (wl_display_dispatch_pending(a.display) < 0) return 1;
        wl_display_flush(a.display);
        // The 100 ms limit lets the loop check its deadline even when no events come. On a screen
        // of another width it simply ends after about two seconds.
        pollfd p{wl_display_get_fd(a.display), POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && wl_display_dispatch(a.display) < 0) return 1;
    }
    if (!makeBuffers(a)) return 1;

    const double start = nowSeconds();
    bool announced = false;
    for (uint64_t n = 0;; ++n) {
        if (a.width != a.bufW || a.height != a.bufH) {
            if (!makeBuffers(a)) return 1;
        }
        // Stays null while the compositor holds all three buffers. That step is then not drawn,
        // but the count still moves on.
        Buffer* free = nullptr;
        for (Buffer& b : a.buffers)
            if (!b.busy) { free = &b; break; }
        if (free) {
            draw(a, *free, n);
            wl_surface_attach(a.surface, free->buffer, 0, 0);
            wl_surface_damage(a.surface, 0, 0, a.width, a.height);
            wl_surface_commit(a.surface);
            // Must be set before the roundtrip below, which may already deliver the release. Set
            // afterwards, it would overwrite that release and the buffer would never be used
            // again.
            free->busy = true;
        }
        // Returns once the compositor has handled the commit, so "ready" is not printed before the
        // first frame has reached it.
        if (wl_display_roundtrip(a.display) < 0 || a.closed) return 1;
        if (!announced) {
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        // Wait for the next step's time, answering the compositor meanwhile; stop when the test
        // closes our input.
        double next = start + double(n + 1) / fps;
        for (;;) {
            double left = next - nowSeconds();
            if (left <= 0) break;
            pollfd p[2] = {{wl_display_get_fd(a.display), POLLIN, 0}, {0, POLLIN, 0}};
            wl_display_flush(a.display);
            // One millisecond is added because the cast rounds down: with 0.4 ms left the timeout
            // would be 0 and the loop would spin.
            int r = poll(p, 2, int(left * 1000) + 1);
            if (r < 0 && errno != EINTR) return 1;
            if (p[0].revents & POLLIN && wl_display_dispatch(a.display) < 0) return 1;
            if (p[1].revents) {
                char buf[64];
                // Input that does arrive is read and dropped. Only end of file or a read error
                // ends the program, with status 0.
                if (read(0, buf, sizeof buf) <= 0) return 0;
            }
        }
        // A starved animator skips steps, so the number shown follows the clock.
        n = std::max<uint64_t>(n, uint64_t((nowSeconds() - start) * fps)) ;
    }
}
