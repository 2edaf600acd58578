#include "platform/linux/x11_frame_grabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/platform_error.h"

namespace orvo::x11 {
namespace {

constexpr uint32_t kOpaque = 0xFF000000u;

// The alpha byte set on every pixel of a captured frame (a depth-24 screen leaves it undefined).
// Sixteen bytes at a time: the compiler left the plain loop scalar, one memory update per pixel,
// about 5 % of a 1080p30 recording's CPU.
void setOpaque(uint32_t* px, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(int(kOpaque));
    for (; i + 4 <= n; i += 4) {
        auto* p = reinterpret_cast<__m128i*>(px + i);
        _mm_storeu_si128(p, _mm_or_si128(_mm_loadu_si128(p), alpha));
    }
#endif
    for (; i < n; ++i) px[i] |= kOpaque;
}

void copyOpaque(uint32_t* dst, const uint32_t* src, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(int(kOpaque));
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), alpha));
#endif
    for (; i < n; ++i) dst[i] = src[i] | kOpaque;
}

bool rectsIntersect(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

int bitsPerPixelForDepth(const xcb_setup_t* setup, uint8_t depth) {
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) return it.data->bits_per_pixel;
    return 0;
}

}  // namespace

FrameGrabber::FrameGrabber(const ContentFilter& filter, bool showsCursor)
    : kind_(filter.kind), showsCursor_(showsCursor && conn_.hasXfixes()) {
    xcb_connection_t* c = conn_.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    swapBytes_ = setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST;

    if (kind_ == ContentFilter::Kind::window) {
        window_ = filter.window.windowID;
        setUpWindow();
    } else {
        drawable_ = conn_.root();
        // The display's rectangle, clipped to the screen.
        const xcb_screen_t* s = conn_.screen();
        int x0 = std::max(0, int(std::lround(filter.display.frame.x)));
        int y0 = std::max(0, int(std::lround(filter.display.frame.y)));
        int x1 = std::min<int>(s->width_in_pixels, int(std::lround(filter.display.frame.maxX())));
        int y1 = std::min<int>(s->height_in_pixels, int(std::lround(filter.display.frame.maxY())));
        if (x1 <= x0 || y1 <= y0) throw PlatformError("The display is not part of the X screen", "X11", 3);
        originX_ = rootX_ = x0;
        originY_ = rootY_ = y0;
        width_ = x1 - x0;
        height_ = y1 - y0;
        if (bitsPerPixelForDepth(setup, conn_.screen()->root_depth) != 32)
            throw PlatformError("Unsupported X screen depth " + std::to_string(conn_.screen()->root_depth), "X11", 4);
    }

    xcb_window_t damaged = kind_ == ContentFilter::Kind::window ? window_ : conn_.root();
    if (conn_.hasDamage()) {
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, damaged, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        if (conn_.hasXfixes()) {
            region_ = xcb_generate_id(c);
            xcb_xfixes_create_region(c, region_, 0, nullptr);
        }
    }
    xcb_flush(c);
}

FrameGrabber::~FrameGrabber() {
    xcb_connection_t* c = conn_.get();
    if (!conn_.hasError()) {
        if (damage_) xcb_damage_destroy(c, damage_);
        if (region_) xcb_xfixes_destroy_region(c, region_);
        if (pixmap_) xcb_free_pixmap(c, pixmap_);
        if (window_ && conn_.hasComposite() && !destroyed_)
            xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    if (!conn_.hasError())
        for (const Segment& seg : bufferSegments_) xcb_shm_detach(c, seg.seg);
    releaseShm();
    xcb_flush(c);
}

void FrameGrabber::setUpWindow() {
    xcb_connection_t* c = conn_.get();
    Reply<xcb_get_window_attributes_reply_t> attrs{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window_), nullptr)};
    if (!attrs) throw PlatformError("The window is no longer available", "X11", 5);
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) throw PlatformError("The window is not on screen", "X11", 6);
    uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &mask);
    if (conn_.hasComposite()) {
        // Automatic redirection gives the window its own pixmap, which keeps the covered parts.
        xcb_composite_redirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        if (!nameWindowPixmap()) throw PlatformError("Cannot read the window's pixels", "X11", 7);
    } else {
        Reply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr)};
        if (!g) throw PlatformError("The window is no longer available", "X11", 5);
        drawable_ = window_;
        width_ = g->width;
        height_ = g->height;
        if (bitsPerPixelForDepth(xcb_get_setup(c), g->depth) != 32)
            throw PlatformError("Unsupported window depth " + std::to_string(g->depth), "X11", 4);
    }
}

bool FrameGrabber::nameWindowPixmap() {
    xcb_connection_t* c = conn_.get();
    if (pixmap_) {
        xcb_free_pixmap(c, pixmap_);
        pixmap_ = XCB_NONE;
    }
    xcb_pixmap_t p = xcb_generate_id(c);
    auto nameC = xcb_composite_name_window_pixmap_checked(c, window_, p);
    auto geomC = xcb_get_geometry(c, window_);
    Reply<xcb_generic_error_t> err{xcb_request_check(c, nameC)};
    Reply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c, geomC, nullptr)};
    if (err || !g) return false;
    if (bitsPerPixelForDepth(xcb_get_setup(c), g->depth) != 32)
        throw PlatformError("Unsupported window depth " + std::to_string(g->depth), "X11", 4);
    pixmap_ = p;
    drawable_ = p;
    // The named pixmap includes the border; the content starts inside it.
    originX_ = originY_ = g->border_width;
    width_ = g->width;
    height_ = g->height;
    needsPixmap_ = false;
    return true;
}

std::optional<FrameGrabber::Segment> FrameGrabber::attachSegment(size_t bytes) {
    if (!conn_.hasShm() || shmBroken_) return std::nullopt;
    xcb_connection_t* c = conn_.get();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        shmBroken_ = true;
        return std::nullopt;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        shmBroken_ = true;
        return std::nullopt;
    }
    uint32_t seg = xcb_generate_id(c);
    Reply<xcb_generic_error_t> err{xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(id), 0))};
    // Marked for removal now: it disappears with the last attachment, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
        // A server on another machine cannot attach our memory; plain GetImage still works.
        shmdt(addr);
        shmBroken_ = true;
        return std::nullopt;
    }
    return Segment{static_cast<uint8_t*>(addr), seg, bytes};
}

bool FrameGrabber::ensureShm(size_t bytes) {
    if (scratch_ && scratch_->bytes >= bytes) return true;
    releaseShm();
    scratch_ = attachSegment(bytes);
    return scratch_.has_value();
}

void FrameGrabber::releaseShm() {
    if (!scratch_) return;
    if (!conn_.hasError()) xcb_shm_detach(conn_.get(), scratch_->seg);
    shmdt(scratch_->addr);
    scratch_.reset();
}

PixelBufferRef FrameGrabber::makeBuffer(int width, int height) {
    if (width == width_ && height == height_) {
        const size_t stride = size_t(width) * 4;
        if (auto seg = attachSegment(stride * size_t(height))) {
            bufferSegments_.push_back(*seg);
            // The buffer may outlive this grabber (a consumer still holds it): it only unmaps;
            // the server's attachment ends with our connection.
            return std::make_shared<PixelBuffer>(width, height, stride, seg->addr,
                                                 [](uint8_t* p) { shmdt(p); });
        }
    }
    return std::make_shared<PixelBuffer>(width, height);
}

FrameGrabber::Status FrameGrabber::poll() {
    Status st;
    xcb_connection_t* c = conn_.get();
    const uint8_t damageNotify = conn_.damageEventBase() + XCB_DAMAGE_NOTIFY;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        Reply<xcb_generic_event_t> owned{ev};
        uint8_t type = ev->response_type & 0x7F;
        if (conn_.hasDamage() && type == damageNotify) {
            damagePending_ = true;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
            if (e->window == window_ && (e->width != width_ || e->height != height_)) {
                needsPixmap_ = true;
                st.changed = true;
            }
        } else if (type == XCB_UNMAP_NOTIFY) {
            if (reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window == window_) mapped_ = false;
        } else if (type == XCB_MAP_NOTIFY) {
            if (reinterpret_cast<xcb_map_notify_event_t*>(ev)->window == window_) {
                mapped_ = true;
                needsPixmap_ = true;
                st.changed = true;
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window_) destroyed_ = true;
        }
    }
    if (conn_.hasError()) {
        st.error = "The connection to the X server was lost";
        return st;
    }
    if (destroyed_) {
        st.error = "The captured window was closed";
        return st;
    }
    st.visible = mapped_;

    xcb_translate_coordinates_cookie_t posC{};
    if (kind_ == ContentFilter::Kind::window && showsCursor_)
        posC = xcb_translate_coordinates(c, window_, conn_.root(), 0, 0);
    xcb_xfixes_get_cursor_image_cookie_t curC{};
    if (showsCursor_) curC = xcb_xfixes_get_cursor_image(c);

    if (damagePending_) {
        damagePending_ = false;
        if (region_) {
            // Move the accumulated damage into our region and see whether any of it is ours.
            xcb_damage_subtract(c, damage_, XCB_NONE, region_);
            Reply<xcb_xfixes_fetch_region_reply_t> r{
                xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr)};
            if (r) {
                const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
                int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
                for (int i = 0; i < n && !st.changed; ++i) {
                    if (kind_ == ContentFilter::Kind::window ||
                        rectsIntersect(rects[i].x, rects[i].y, rects[i].width, rects[i].height, rootX_, rootY_, width_,
                                       height_))
                        st.changed = true;
                }
            } else {
                st.changed = true;
            }
        } else {
            if (damage_) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
            st.changed = true;
        }
    } else if (!damage_) {
        st.changed = true;  // without XDamage every frame counts as new
    }

    if (kind_ == ContentFilter::Kind::window && showsCursor_) {
        Reply<xcb_translate_coordinates_reply_t> pos{xcb_translate_coordinates_reply(c, posC, nullptr)};
        if (pos) {
            rootX_ = pos->dst_x;
            rootY_ = pos->dst_y;
        }
    }
    if (showsCursor_) {
        Reply<xcb_xfixes_get_cursor_image_reply_t> cur{xcb_xfixes_get_cursor_image_reply(c, curC, nullptr)};
        if (cur) {
            int nx = cur->x - cur->xhot, ny = cur->y - cur->yhot;
            bool moved = nx != cursorX_ || ny != cursorY_ || cur->cursor_serial != cursorSerial_;
            if (moved) {
                bool wasOver = cursor_ && rectsIntersect(cursorX_, cursorY_, cursor_->width, cursor_->height, rootX_,
                                                          rootY_, width_, height_);
                bool isOver = rectsIntersect(nx, ny, cur->width, cur->height, rootX_, rootY_, width_, height_);
                if (wasOver || isOver) st.changed = true;
            }
            cursorX_ = nx;
            cursorY_ = ny;
            cursorSerial_ = cur->cursor_serial;
            cursor_ = std::move(cur);
        }
    }
    if (conn_.hasError()) st.error = "The connection to the X server was lost";
    return st;
}

bool FrameGrabber::grab(PixelBuffer& dst) {
    xcb_connection_t* c = conn_.get();
    if (kind_ == ContentFilter::Kind::window) {
        if (!mapped_) return false;
        if (needsPixmap_ && conn_.hasComposite() && !nameWindowPixmap()) return false;
        if (!conn_.hasComposite()) {
            Reply<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr)};
            if (!g) return false;
            width_ = g->width;
            height_ = g->height;
        }
    }
    if (width_ <= 0 || height_ <= 0) return false;
    const size_t stride = size_t(width_) * 4;
    const size_t bytes = stride * size_t(height_);

    // Straight into the buffer when the server can write it; otherwise through a scratch copy.
    uint32_t directSeg = 0;
    if (dst.width() == width_ && dst.height() == height_ && dst.bytesPerRow() == stride)
        for (const Segment& seg : bufferSegments_)
            if (seg.addr == dst.data()) directSeg = seg.seg;

    uint8_t* data = nullptr;
    Reply<xcb_get_image_reply_t> image;
    if (directSeg || ensureShm(bytes)) {
        Reply<xcb_shm_get_image_reply_t> r{xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable_, int16_t(originX_), int16_t(originY_), uint16_t(width_), uint16_t(height_),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, directSeg ? directSeg : scratch_->seg, 0),
            nullptr)};
        if (!r) return false;
        data = directSeg ? dst.data() : scratch_->addr;
    } else {
        image.reset(xcb_get_image_reply(c,
                                        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_, int16_t(originX_),
                                                      int16_t(originY_), uint16_t(width_), uint16_t(height_), ~0u),
                                        nullptr));
        if (!image || size_t(xcb_get_image_data_length(image.get())) < bytes) return false;
        data = xcb_get_image_data(image.get());
    }
    if (swapBytes_) {
        auto* px = reinterpret_cast<uint32_t*>(data);
        for (size_t i = 0; i < bytes / 4; ++i) px[i] = __builtin_bswap32(px[i]);
    }
    if (showsCursor_ && cursor_) drawCursor(data, stride, width_, height_);
    if (directSeg) {
        // The server leaves the alpha byte of a depth-24 screen undefined.
        setOpaque(reinterpret_cast<uint32_t*>(data), bytes / 4);
    } else {
        copyInto(data, stride, width_, height_, dst);
    }
    return true;
}

void FrameGrabber::drawCursor(uint8_t* data, size_t stride, int w, int h) {
    const uint32_t* img = xcb_xfixes_get_cursor_image_cursor_image(cursor_.get());
    const int cw = cursor_->width, ch = cursor_->height;
    const int ox = cursorX_ - rootX_, oy = cursorY_ - rootY_;
    const int x0 = std::max(0, ox), y0 = std::max(0, oy);
    const int x1 = std::min(w, ox + cw), y1 = std::min(h, oy + ch);
    for (int y = y0; y < y1; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        const uint32_t* src = img + size_t(y - oy) * cw;
        for (int x = x0; x < x1; ++x) {
            // Premultiplied ARGB over the screen pixel.
            uint32_t s = src[x - ox];
            uint32_t a = s >> 24;
            if (a == 0) continue;
            uint32_t d = row[x];
            uint32_t inv = 255 - a;
            uint32_t out = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                uint32_t sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
                uint32_t v = sc + (dc * inv + 127) / 255;
                out |= std::min<uint32_t>(v, 255) << shift;
            }
            row[x] = out;
        }
    }
}

void FrameGrabber::copyInto(const uint8_t* data, size_t stride, int w, int h, PixelBuffer& dst) {
    const int dw = dst.width(), dh = dst.height();
    if (dw == w && dh == h) {
        for (int y = 0; y < h; ++y) {
            const auto* s = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
            auto* d = reinterpret_cast<uint32_t*>(dst.row(y));
            copyOpaque(d, s, size_t(w));
        }
        return;
    }
    // Fit inside the configured size, keeping the aspect ratio; the rest stays black.
    double fit = std::min(double(dw) / w, double(dh) / h);
    int tw = std::clamp(int(std::lround(w * fit)), 1, dw);
    int th = std::clamp(int(std::lround(h * fit)), 1, dh);
    int ox = (dw - tw) / 2, oy = (dh - th) / 2;
    for (int y = 0; y < dh; ++y) {
        auto* d = reinterpret_cast<uint32_t*>(dst.row(y));
        if (y < oy || y >= oy + th) {
            std::fill(d, d + dw, kOpaque);
        } else {
            std::fill(d, d + ox, kOpaque);
            std::fill(d + ox + tw, d + dw, kOpaque);
        }
    }
    scale(data, stride, w, h, dst.row(oy) + size_t(ox) * 4, dst.bytesPerRow(), tw, th);
    for (int y = oy; y < oy + th; ++y) {
        setOpaque(reinterpret_cast<uint32_t*>(dst.row(y)) + ox, size_t(tw));
    }
}

void FrameGrabber::scale(const uint8_t* src, size_t srcStride, int w, int h, uint8_t* dst, size_t dstStride, int tw,
                         int th) {
    // libyuv's "ARGB" is BGRA in memory order. Its ARGB scaler is bilinear, which is right up to a
    // halving; further down it would take every second or third pixel and let text and one-pixel
    // lines flicker. There its planar box filter averages every pixel a destination pixel covers,
    // so the colour planes go through it one by one (the alpha byte, undefined on a depth-24
    // screen, is dropped: the result is opaque).
    if (tw * 2 >= w || th * 2 >= h) {
        libyuv::ARGBScale(src, int(srcStride), w, h, dst, int(dstStride), tw, th, libyuv::kFilterBox);
        return;
    }
    const size_t in = size_t(w) * size_t(h), out = size_t(tw) * size_t(th);
    if (planes_.size() < 3 * (in + out)) planes_.resize(3 * (in + out));
    uint8_t* c[3] = {planes_.data(), planes_.data() + in, planes_.data() + 2 * in};
    uint8_t* s[3] = {c[2] + in, c[2] + in + out, c[2] + in + 2 * out};
    libyuv::SplitARGBPlane(src, int(srcStride), c[0], w, c[1], w, c[2], w, nullptr, 0, w, h);
    for (int i = 0; i < 3; ++i) libyuv::ScalePlane(c[i], w, w, h, s[i], tw, tw, th, libyuv::kFilterBox);
    libyuv::MergeARGBPlane(s[0], tw, s[1], tw, s[2], tw, nullptr, 0, dst, int(dstStride), tw, th);
}

}  // namespace orvo::x11
