#pragma once
// Real X windows for tests: solid colour (the server repaints the background itself, so no event
// loop is needed), title, WM_CLASS and _NET_WM_PID as an application would set them.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test {

struct WindowSpec {
    int x = 0, y = 0, width = 100, height = 100;
    uint32_t rgb = 0x808080;
    std::optional<std::string> title;      // _NET_WM_NAME (UTF-8) and WM_NAME
    std::optional<std::string> instance;   // WM_CLASS instance
    std::optional<std::string> klass;      // WM_CLASS class
    int pid = 0;                           // _NET_WM_PID when non-zero
    bool mapped = true;                    // false: created but never shown
};

class TestWindows {
public:
    TestWindows() {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            return;
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    }
    ~TestWindows() {
        if (!conn_) return;
        for (xcb_window_t w : windows_) xcb_destroy_window(conn_, w);
        xcb_flush(conn_);
        xcb_disconnect(conn_);
    }
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    bool ok() const { return conn_ != nullptr; }
    xcb_connection_t* conn() const { return conn_; }
    xcb_window_t root() const { return screen_->root; }

    // Creates and maps the window (unless told not to) on top of the others; returns its ID once
    // the server has it.
    xcb_window_t create(const WindowSpec& s) {
        xcb_window_t w = xcb_generate_id(conn_);
        uint32_t values[] = {pixel(s.rgb)};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, screen_->root, int16_t(s.x), int16_t(s.y),
                          uint16_t(s.width), uint16_t(s.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL, values);
        if (s.title) {
            setString(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), *s.title);
            setString(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, *s.title);
        }
        if (s.instance || s.klass) {
            std::string v = s.instance.value_or("") + std::string(1, '\0') + s.klass.value_or("") + std::string(1, '\0');
            setString(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, v);
        }
        if (s.pid) {
            uint32_t pid = uint32_t(s.pid);
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        if (s.mapped) xcb_map_window(conn_, w);
        sync();
        windows_.push_back(w);
        return w;
    }

    void setColor(xcb_window_t w, uint32_t rgb) {
        uint32_t v = pixel(rgb);
        xcb_change_window_attributes(conn_, w, XCB_CW_BACK_PIXEL, &v);
        xcb_clear_area(conn_, 0, w, 0, 0, 0, 0);
        sync();
    }

    void move(xcb_window_t w, int x, int y) {
        uint32_t v[] = {uint32_t(x), uint32_t(y)};
        xcb_configure_window(conn_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
        sync();
    }

    void warpPointer(int x, int y) {
        xcb_warp_pointer(conn_, XCB_NONE, screen_->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
        sync();
    }

    void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    static uint32_t pixel(uint32_t rgb) { return rgb & 0xFFFFFF; }  // TrueColor 24-bit

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    void setString(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& v) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, prop, type, 8, uint32_t(v.size()), v.data());
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::vector<xcb_window_t> windows_;
};

}  // namespace orvo::test
