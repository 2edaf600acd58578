#pragma once
// Reads the pixels of one display rectangle (the root window) or one window (its Composite
// pixmap, so it is right even when covered), with the pointer drawn in, and tells from XDamage
// and the pointer whether anything changed since the last look. Owns its own X connection and
// is used from one thread only.
#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_service.h"
#include "platform/linux/x11_connection.h"
#include "platform/pixel_buffer.h"

namespace orvo::x11 {

class FrameGrabber {
public:
    // Throws PlatformError when the X server, the window or the pixel format is unusable.
    FrameGrabber(const ContentFilter& filter, bool showsCursor);
    ~FrameGrabber();
    FrameGrabber(const FrameGrabber&) = delete;
    FrameGrabber& operator=(const FrameGrabber&) = delete;

    struct Status {
        bool changed = false;  // damage in the captured area, or the pointer moved over it
        bool visible = true;   // false while the window is unmapped
        std::optional<std::string> error;  // the capture cannot go on
    };
    // Reads pending events and the pointer; cheap when nothing happened.
    Status poll();

    // The current content, scaled to fit `dst` (aspect kept, centred on black) when the sizes
    // differ. False when there is nothing to read right now (window unmapped or resizing).
    bool grab(PixelBuffer& dst);

    // A buffer `grab` can fill without a copy: its memory is shared with the X server when
    // MIT-SHM works and the size is the source's; a plain buffer otherwise.
    PixelBufferRef makeBuffer(int width, int height);

    // The connection's socket; shutting it down wakes a thread blocked on the server.
    int connectionFd() const { return xcb_get_file_descriptor(conn_.get()); }

    int sourceWidth() const { return width_; }
    int sourceHeight() const { return height_; }

private:
    void setUpWindow();
    bool nameWindowPixmap();
    struct Segment {
        uint8_t* addr;
        uint32_t seg;
        size_t bytes;
    };
    std::optional<Segment> attachSegment(size_t bytes);
    bool ensureShm(size_t bytes);
    void releaseShm();
    void drawCursor(uint8_t* data, size_t stride, int w, int h);
    void copyInto(const uint8_t* data, size_t stride, int w, int h, PixelBuffer& dst);
    void scale(const uint8_t* src, size_t srcStride, int w, int h, uint8_t* dst, size_t dstStride, int tw, int th);

    Connection conn_;
    ContentFilter::Kind kind_;
    bool showsCursor_;
    xcb_window_t window_ = XCB_NONE;
    xcb_drawable_t drawable_ = XCB_NONE;  // root, or the window's named pixmap
    xcb_pixmap_t pixmap_ = XCB_NONE;
    int originX_ = 0, originY_ = 0;  // of the captured area inside `drawable_`
    int width_ = 0, height_ = 0;
    int rootX_ = 0, rootY_ = 0;      // of the captured area on the root window
    bool mapped_ = true;
    bool needsPixmap_ = false;
    bool destroyed_ = false;
    bool swapBytes_ = false;

    xcb_damage_damage_t damage_ = XCB_NONE;
    xcb_xfixes_region_t region_ = XCB_NONE;
    bool damagePending_ = true;  // the first frame is always new

    std::optional<Segment> scratch_;        // for reads that need a copy or scaling afterwards
    std::vector<Segment> bufferSegments_;  // behind the buffers makeBuffer handed out
    bool shmBroken_ = false;

    Reply<xcb_xfixes_get_cursor_image_reply_t> cursor_;
    int cursorX_ = -1, cursorY_ = -1;
    uint32_t cursorSerial_ = 0;

    std::vector<uint8_t> planes_;  // colour planes for scaling down by more than half; grows only
};

}  // namespace orvo::x11
