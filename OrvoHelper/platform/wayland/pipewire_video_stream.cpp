#include "platform/wayland/pipewire_video_stream.h"

#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host_clock.h"
#include "platform/log.h"
#include "platform/pixel_buffer.h"
#include "platform/platform_error.h"

namespace orvo::wayland {
namespace {

constexpr int kMaxCursor = 256;
constexpr size_t cursorMetaSize(int w, int h) {
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(w) * size_t(h) * 4;
}
// Buffer times further than this from our clock are on another clock: use our own reading.
constexpr int64_t kMaxClockSkewNanos = 1'000'000'000;
// How long a start waits for the compositor's first picture.
constexpr auto kFirstFrameWait = std::chrono::seconds(3);

void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

bool isRgbOrder(uint32_t format) { return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA; }

}  // namespace

struct PipeWireVideoStream::Impl {
    Impl(int w, int h, CMTime interval, bool drawCursor, Deliver deliver, Failed failed)
        : width(w), height(h), interval(interval), drawCursor(drawCursor), deliver(std::move(deliver)),
          failed(std::move(failed)), pool(w, h, 8) {}

    const int width;
    const int height;
    const CMTime interval;
    const bool drawCursor;
    Deliver deliver;
    Failed failed;
    PixelBufferPool pool;

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    uint32_t nodeID = 0;
    spa_hook coreListener{};
    spa_hook streamListener{};
    spa_hook registryListener{};

    // Loop thread only (and start() under the loop's lock).
    spa_video_info_raw format{};
    bool negotiated = false;
    std::string startError;
    bool streamed = false;
    uint64_t poolMisses = 0;
    std::atomic<uint64_t> buffersSeen{0};
    std::atomic<uint64_t> framesSent{0};
    // The last picture without the cursor, and the cursor, when the helper draws it.
    std::vector<uint8_t> clean;
    std::vector<uint8_t> cursor;
    int cursorW = 0, cursorH = 0, hotX = 0, hotY = 0, cursorX = 0, cursorY = 0;
    bool cursorVisible = false;
    bool havePicture = false;

    std::atomic<bool> stopping{false};
    std::atomic<bool> reported{false};

    void fail(const std::string& text) {
        if (stopping.load() || reported.exchange(true)) return;
        failed(text);
    }

    // ---- loop thread ----

    static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        if (id != PW_ID_CORE) return;
        std::string text = std::string("PipeWire: ") + (message ? message : spa_strerror(res));
        if (!self->negotiated) {
            self->startError = text;
            pw_thread_loop_signal(self->loop, false);
        }
        self->fail(text);
    }

    // The compositor's node going away (the compositor stopped, the portal session closed) ends
    // the stream; the stream itself only pauses then.
    static void onGlobalRemoved(void* data, uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        if (id == self->nodeID) self->fail("The screen-cast stream ended: the compositor's stream went away");
    }

    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
        auto* self = static_cast<Impl*>(data);
        recorderLog().info(std::string("Screen cast stream: ") + pw_stream_state_as_string(old) + " -> " +
                           pw_stream_state_as_string(state) + (error ? std::string(" (") + error + ")" : ""));
        if (state == PW_STREAM_STATE_STREAMING) self->streamed = true;
        if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && old != state)) {
            std::string text = state == PW_STREAM_STATE_ERROR
                                   ? std::string("The screen-cast stream failed: ") + (error ? error : "unknown error")
                                   : std::string("The screen-cast stream ended");
            if (!self->negotiated) {
                self->startError = text;
                pw_thread_loop_signal(self->loop, false);
            }
            self->fail(text);
        }
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->format = info;
        recorderLog().info("Screen cast format: " + std::to_string(info.size.width) + "x" +
                           std::to_string(info.size.height) + ", video format " + std::to_string(info.format) +
                           ", max " + std::to_string(info.max_framerate.num) + "/" + std::to_string(info.max_framerate.denom));
        // Sized once per format, never per frame.
        if (self->drawCursor) {
            self->clean.assign(size_t(self->width) * size_t(self->height) * 4, 0);
            self->cursor.assign(size_t(kMaxCursor) * kMaxCursor * 4, 0);
        }

        uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[4];
        // Shared memory only: no DMA-BUF. Count, size and stride are the producer's to choose.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int32_t(sizeof(spa_meta_header)))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
            SPA_PARAM_META_size, SPA_POD_Int(int32_t(sizeof(spa_meta_region)))));
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(int32_t(cursorMetaSize(64, 64)), int32_t(cursorMetaSize(1, 1)),
                                     int32_t(cursorMetaSize(kMaxCursor, kMaxCursor)))));
        pw_stream_update_params(self->stream, params, 4);
        self->negotiated = true;
        pw_thread_loop_signal(self->loop, false);
    }

    // Keeps the cursor the metadata describes; true when what is drawn changes.
    bool updateCursor(spa_buffer* sb) {
        auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(sb, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!c) return false;
        if (!spa_meta_cursor_is_valid(c)) {
            bool changed = cursorVisible;
            cursorVisible = false;
            return changed;
        }
        bool changed = !cursorVisible || c->position.x != cursorX || c->position.y != cursorY;
        cursorVisible = true;
        cursorX = c->position.x;
        cursorY = c->position.y;
        if (c->bitmap_offset >= sizeof(spa_meta_cursor)) {
            auto* bm = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
            int w = int(bm->size.width), h = int(bm->size.height);
            if (w > 0 && h > 0 && w <= kMaxCursor && h <= kMaxCursor && bm->offset >= sizeof(spa_meta_bitmap) &&
                bm->stride >= w * 4) {
                const auto* src = SPA_PTROFF(bm, bm->offset, const uint8_t);
                for (int y = 0; y < h; ++y)
                    std::memcpy(cursor.data() + size_t(y) * w * 4, src + size_t(y) * bm->stride, size_t(w) * 4);
                if (isRgbOrder(bm->format))
                    libyuv::ABGRToARGB(cursor.data(), w * 4, cursor.data(), w * 4, w, h);
                cursorW = w;
                cursorH = h;
                hotX = c->hotspot.x;
                hotY = c->hotspot.y;
                changed = true;
            }
        }
        return changed;
    }

    void drawCursorOnto(PixelBuffer& out) const {
        if (!cursorVisible || cursorW <= 0) return;
        // The cursor's position is in the stream's pixels; scale it when the frame is scaled.
        const double sx = format.size.width ? double(width) / format.size.width : 1.0;
        const double sy = format.size.height ? double(height) / format.size.height : 1.0;
        const int left = int(cursorX * sx) - hotX, top = int(cursorY * sy) - hotY;
        for (int y = std::max(0, -top); y < cursorH && top + y < height; ++y) {
            const uint8_t* s = cursor.data() + size_t(y) * cursorW * 4;
            uint8_t* d = out.row(top + y);
            for (int x = std::max(0, -left); x < cursorW && left + x < width; ++x) {
                const uint8_t* p = s + x * 4;
                uint8_t* q = d + (left + x) * 4;
                const unsigned a = p[3];
                for (int k = 0; k < 3; ++k) q[k] = uint8_t((p[k] * a + q[k] * (255 - a) + 127) / 255);
            }
        }
    }

    // Copies (and scales, when the sizes differ) one source picture into `dst` as BGRA.
    void copyPicture(const uint8_t* src, int srcStride, int cw, int ch, uint8_t* dst, int dstStride) const {
        if (cw == width && ch == height)
            libyuv::ARGBCopy(src, srcStride, dst, dstStride, width, height);
        else  // no filter: the filtered scalers allocate a row buffer on each call
            libyuv::ARGBScale(src, srcStride, cw, ch, dst, dstStride, width, height, libyuv::kFilterNone);
        if (isRgbOrder(format.format)) libyuv::ABGRToARGB(dst, dstStride, dst, dstStride, width, height);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<Impl*>(data);
        // Only the newest picture matters; older ones go straight back.
        pw_buffer* b = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (b) pw_stream_queue_buffer(self->stream, b);
            b = next;
        }
        if (!b) return;
        self->buffersSeen.fetch_add(1, std::memory_order_relaxed);
        self->handle(b->buffer);
        pw_stream_queue_buffer(self->stream, b);
    }

    void handle(spa_buffer* sb) {
        if (stopping.load(std::memory_order_relaxed) || sb->n_datas < 1) return;
        auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
        if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
        const spa_data& d = sb->datas[0];
        const bool cursorChanged = drawCursor && updateCursor(sb);
        bool picture = d.data && d.chunk && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
                       (d.type == SPA_DATA_MemFd || d.type == SPA_DATA_MemPtr);
        // A buffer with neither a new picture nor a moved cursor changes nothing.
        if (!picture && !(cursorChanged && havePicture)) return;

        const int fw = int(format.size.width), fh = int(format.size.height);
        int cx = 0, cy = 0, cw = fw, ch = fh;
        if (auto* crop = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(sb, SPA_META_VideoCrop, sizeof(spa_meta_region)));
            crop && spa_meta_region_is_valid(crop)) {
            cx = crop->region.position.x;
            cy = crop->region.position.y;
            cw = int(crop->region.size.width);
            ch = int(crop->region.size.height);
        }
        const int stride = d.chunk && d.chunk->stride > 0 ? d.chunk->stride : fw * 4;
        if (picture) {
            const size_t offset = d.chunk->offset;
            const bool inside = cx >= 0 && cy >= 0 && cw > 0 && ch > 0 && cx + cw <= fw && cy + ch <= fh &&
                                offset + size_t(cy + ch - 1) * stride + size_t(cx + cw) * 4 <= d.maxsize;
            if (!inside) return;  // a crop or stride that does not fit its buffer: not a picture we can read
        }

        PixelBufferRef out = pool.acquire();
        if (!out) {
            // Consumers hold every buffer: drop this picture rather than allocate or wait.
            if (poolMisses++ % 300 == 0) recorderLog().error("Screen cast: all frame buffers are in use, frame dropped");
            return;
        }
        if (picture) {
            const uint8_t* src = static_cast<const uint8_t*>(d.data) + d.chunk->offset + size_t(cy) * stride + size_t(cx) * 4;
            if (drawCursor) {
                copyPicture(src, stride, cw, ch, clean.data(), width * 4);
            } else {
                copyPicture(src, stride, cw, ch, out->data(), int(out->bytesPerRow()));
            }
            havePicture = true;
        }
        if (drawCursor) {
            libyuv::ARGBCopy(clean.data(), width * 4, out->data(), int(out->bytesPerRow()), width, height);
            drawCursorOnto(*out);
        }
        const int64_t now = hostClockNanos();
        int64_t at = header ? header->pts : 0;
        if (at <= 0 || std::llabs(at - now) > kMaxClockSkewNanos) at = now;
        const bool first = framesSent.fetch_add(1, std::memory_order_relaxed) == 0;
        deliver(SampleBuffer::screenFrame(std::move(out), hostTimeFromNanos(at), interval, FrameStatus::complete));
        if (first) pw_thread_loop_signal(loop, false);  // start() waits for the first picture
    }
};

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &PipeWireVideoStream::Impl::onCoreError;
    return e;
}();

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = &PipeWireVideoStream::Impl::onGlobalRemoved;
    return e;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireVideoStream::Impl::onStateChanged;
    e.param_changed = &PipeWireVideoStream::Impl::onParamChanged;
    e.process = &PipeWireVideoStream::Impl::onProcess;
    return e;
}();

}  // namespace

PipeWireVideoStream::PipeWireVideoStream(int width, int height, CMTime frameInterval, bool drawCursorFromMetadata,
                                         Deliver deliver, Failed failed)
    : impl_(std::make_unique<Impl>(width, height, frameInterval, drawCursorFromMetadata, std::move(deliver),
                                   std::move(failed))) {}

PipeWireVideoStream::~PipeWireVideoStream() { stop(); }

void PipeWireVideoStream::start(int remoteFd, uint32_t nodeID) {
    initPipeWire();
    Impl& s = *impl_;
    s.loop = pw_thread_loop_new("orvo.pipewire", nullptr);
    if (!s.loop) {
        close(remoteFd);
        throw PlatformError("Cannot create the PipeWire loop", "PipeWire", 1);
    }
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (!s.context || pw_thread_loop_start(s.loop) < 0) {
        close(remoteFd);
        stop();
        throw PlatformError("Cannot start the PipeWire loop", "PipeWire", 1);
    }
    pw_thread_loop_lock(s.loop);
    s.core = pw_context_connect_fd(s.context, remoteFd, nullptr, 0);  // takes the descriptor
    if (!s.core) {
        pw_thread_loop_unlock(s.loop);
        stop();
        throw PlatformError("Cannot connect to the screen cast's PipeWire remote", "PipeWire", 2);
    }
    pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
    s.nodeID = nodeID;
    s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    if (s.registry) pw_registry_add_listener(s.registry, &s.registryListener, &kRegistryEvents, &s);
    s.stream = pw_stream_new(s.core, "orvo-screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
        pw_thread_loop_unlock(s.loop);
        stop();
        throw PlatformError("Cannot create the PipeWire stream", "PipeWire", 3);
    }
    pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);

    const int64_t intervalNanos = s.interval.isNumeric() ? hostNanosFromTime(s.interval) : 0;
    const uint32_t fps = intervalNanos > 0 ? uint32_t(std::max<int64_t>(1, (1'000'000'000 + intervalNanos / 2) / intervalNanos)) : 60;
    spa_rectangle defSize{uint32_t(s.width), uint32_t(s.height)}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction anyRate{0, 1}, maxRate{fps, 1}, minRate{0, 1};
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate)));
    int res = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, nodeID,
                                pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (res < 0) {
        pw_thread_loop_unlock(s.loop);
        stop();
        throw PlatformError(std::string("Cannot connect to the screen-cast stream: ") + spa_strerror(res), "PipeWire", 4);
    }
    // The format is agreed within moments; a compositor that offers nothing we can read fails here.
    for (int waited = 0; !s.negotiated && s.startError.empty() && waited < 10; ++waited)
        pw_thread_loop_timed_wait(s.loop, 1);
    std::string error = s.negotiated ? std::string() : (s.startError.empty() ? "The screen-cast stream offered no format we can read" : s.startError);
    // The compositor's first picture can follow the agreed format by a second or more; a start
    // that answered before it would begin every recording without pictures. A compositor that
    // sends nothing (a screen that never changes) does not hold the start longer than this.
    const auto firstFrameDeadline = std::chrono::steady_clock::now() + kFirstFrameWait;
    while (error.empty() && s.startError.empty() && s.framesSent.load(std::memory_order_relaxed) == 0 &&
           std::chrono::steady_clock::now() < firstFrameDeadline)
        pw_thread_loop_timed_wait(s.loop, 1);
    if (error.empty() && s.framesSent.load(std::memory_order_relaxed) == 0)
        recorderLog().info("Screen cast: no picture yet after the stream started; recording goes on");
    pw_thread_loop_unlock(s.loop);
    if (!error.empty()) {
        stop();
        throw PlatformError(error, "PipeWire", 5);
    }
}

void PipeWireVideoStream::stop() {
    Impl& s = *impl_;
    if (!s.loop) return;
    s.stopping.store(true);
    recorderLog().info("Screen cast stream stopping: " + std::to_string(s.buffersSeen.load()) + " buffers, " +
                       std::to_string(s.framesSent.load()) + " frames");
    pw_thread_loop_lock(s.loop);
    if (s.stream) {
        spa_hook_remove(&s.streamListener);
        pw_stream_disconnect(s.stream);
        pw_stream_destroy(s.stream);
        s.stream = nullptr;
    }
    if (s.registry) {
        spa_hook_remove(&s.registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
        s.registry = nullptr;
    }
    if (s.core) {
        spa_hook_remove(&s.coreListener);
        pw_core_disconnect(s.core);
        s.core = nullptr;
    }
    pw_thread_loop_unlock(s.loop);
    pw_thread_loop_stop(s.loop);
    if (s.context) pw_context_destroy(s.context);
    s.context = nullptr;
    pw_thread_loop_destroy(s.loop);
    s.loop = nullptr;
}

}  // namespace orvo::wayland
