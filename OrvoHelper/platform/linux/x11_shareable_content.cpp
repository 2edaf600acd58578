#include "platform/linux/x11_shareable_content.h"

#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/platform_error.h"

namespace orvo::x11 {
namespace {

bool validUtf8(const std::vector<uint8_t>& s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = s[i];
        size_t n;
        if (c < 0x80) n = 0;
        else if ((c & 0xE0) == 0xC0 && c >= 0xC2) n = 1;
        else if ((c & 0xF0) == 0xE0) n = 2;
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4) n = 3;
        else return false;
        if (i + n >= s.size() && n > 0) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

std::string trimNul(std::string s) {
    size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

std::string readComm(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    if (!f || !std::getline(f, line)) return {};
    return line;
}

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace

std::string windowTextToUtf8(const std::vector<uint8_t>& bytes, bool declaredUtf8) {
    if (declaredUtf8 && validUtf8(bytes)) return trimNul(std::string(bytes.begin(), bytes.end()));
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t c : bytes) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return trimNul(out);
}

DisplayList queryDisplays(Connection& conn) {
    DisplayList list;
    xcb_connection_t* c = conn.get();
    if (conn.hasRandrMonitors()) {
        Reply<xcb_randr_get_monitors_reply_t> r{
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr)};
        if (r) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                if (m->width == 0 || m->height == 0) continue;
                CaptureDisplay d;
                d.displayID = m->name;
                d.width = m->width;
                d.height = m->height;
                d.frame = Rect{double(m->x), double(m->y), double(m->width), double(m->height)};
                if (m->primary && list.mainDisplayID == 0) list.mainDisplayID = d.displayID;
                list.displays.push_back(d);
            }
        }
    }
    if (list.displays.empty()) {
        if (conn.hasError()) throw PlatformError("The connection to the X server was lost", "X11", 2);
        const xcb_screen_t* s = conn.screen();
        CaptureDisplay d;
        d.displayID = 1;
        d.width = s->width_in_pixels;
        d.height = s->height_in_pixels;
        d.frame = Rect{0, 0, double(s->width_in_pixels), double(s->height_in_pixels)};
        list.displays.push_back(d);
    }
    if (list.mainDisplayID == 0) list.mainDisplayID = list.displays.front().displayID;
    return list;
}

namespace {

// Top-level windows without a window manager's client list: mapped children of the root,
// front-most first; a frame window stands for the client inside it (the child with WM_STATE).
std::vector<xcb_window_t> rootChildren(Connection& conn) {
    xcb_connection_t* c = conn.get();
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr)};
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    xcb_atom_t wmState = conn.atom("WM_STATE");
    for (int i = n - 1; i >= 0; --i) {
        xcb_window_t w = kids[i];
        Reply<xcb_get_window_attributes_reply_t> a{
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr)};
        if (!a || a->override_redirect || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
        xcb_window_t client = w;
        if (conn.property(w, wmState, XCB_ATOM_ANY).empty()) {
            Reply<xcb_query_tree_reply_t> sub{xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr)};
            if (sub) {
                const xcb_window_t* g = xcb_query_tree_children(sub.get());
                for (int k = 0; k < xcb_query_tree_children_length(sub.get()); ++k)
                    if (!conn.property(g[k], wmState, XCB_ATOM_ANY).empty()) {
                        client = g[k];
                        break;
                    }
            }
        }
        out.push_back(client);
    }
    return out;
}

}  // namespace

std::vector<CaptureWindow> queryWindows(Connection& conn, bool excludingDesktopWindows, bool onScreenWindowsOnly) {
    xcb_connection_t* c = conn.get();
    std::vector<xcb_window_t> ids;
    // The stacking list runs bottom to top; the plain client list is in mapping order.
    std::vector<uint32_t> stacking = conn.property32(conn.root(), conn.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    if (!stacking.empty()) {
        ids.assign(stacking.rbegin(), stacking.rend());
    } else {
        std::vector<uint32_t> clients = conn.property32(conn.root(), conn.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        if (!clients.empty())
            ids.assign(clients.begin(), clients.end());
        else
            ids = rootChildren(conn);
    }
    if (conn.hasError()) throw PlatformError("The connection to the X server was lost", "X11", 2);

    xcb_atom_t netWmName = conn.atom("_NET_WM_NAME");
    xcb_atom_t utf8 = conn.atom("UTF8_STRING");
    xcb_atom_t netWmPid = conn.atom("_NET_WM_PID");
    xcb_atom_t windowType = conn.atom("_NET_WM_WINDOW_TYPE");
    xcb_atom_t typeDesktop = conn.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    const std::string localHost = hostName();

    // Pipeline the geometry requests for every window before reading any answer.
    struct Pending {
        xcb_get_window_attributes_cookie_t attrs;
        xcb_get_geometry_cookie_t geom;
        xcb_translate_coordinates_cookie_t pos;
    };
    std::vector<Pending> pending;
    pending.reserve(ids.size());
    for (xcb_window_t w : ids)
        pending.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                           xcb_translate_coordinates(c, w, conn.root(), 0, 0)});

    std::vector<CaptureWindow> out;
    for (size_t i = 0; i < ids.size(); ++i) {
        xcb_window_t w = ids[i];
        Reply<xcb_get_window_attributes_reply_t> attrs{xcb_get_window_attributes_reply(c, pending[i].attrs, nullptr)};
        Reply<xcb_get_geometry_reply_t> geom{xcb_get_geometry_reply(c, pending[i].geom, nullptr)};
        Reply<xcb_translate_coordinates_reply_t> pos{xcb_translate_coordinates_reply(c, pending[i].pos, nullptr)};
        if (!attrs || !geom || !pos) continue;  // gone meanwhile
        bool viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        if (onScreenWindowsOnly && !viewable) continue;
        if (excludingDesktopWindows) {
            std::vector<uint32_t> types = conn.property32(w, windowType, XCB_ATOM_ATOM);
            if (std::find(types.begin(), types.end(), typeDesktop) != types.end()) continue;
        }

        CaptureWindow cw;
        cw.windowID = w;
        cw.onScreen = viewable;
        cw.frame = Rect{double(pos->dst_x), double(pos->dst_y), double(geom->width), double(geom->height)};

        xcb_atom_t type = XCB_ATOM_NONE;
        std::vector<uint8_t> name = conn.property(w, netWmName, utf8, &type);
        if (!name.empty() || type == utf8) {
            cw.title = windowTextToUtf8(name, true);
        } else {
            type = XCB_ATOM_NONE;
            name = conn.property(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, &type);
            if (type != XCB_ATOM_NONE) cw.title = windowTextToUtf8(name, type == utf8);
        }

        // WM_CLASS is two NUL-terminated strings: instance, then class.
        std::vector<uint8_t> wmClass = conn.property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        std::string klass;
        if (!wmClass.empty()) {
            std::string both(wmClass.begin(), wmClass.end());
            size_t nul = both.find('\0');
            klass = nul == std::string::npos ? both : trimNul(both.substr(nul + 1));
            if (klass.empty()) klass = trimNul(both);
        }
        std::vector<uint32_t> pidProp = conn.property32(w, netWmPid, XCB_ATOM_CARDINAL);
        int pid = pidProp.empty() ? 0 : int(pidProp[0]);
        if (pid > 0) {
            // A pid names a process on the client's machine; /proc is only ours to read when
            // that machine is this one.
            std::vector<uint8_t> machine = conn.property(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_ANY);
            if (!machine.empty() && trimNul(std::string(machine.begin(), machine.end())) != localHost) pid = 0;
        }
        if (!klass.empty() || pid > 0) {
            RunningApplication app;
            app.bundleIdentifier = klass;
            app.processID = pid;
            app.applicationName = pid > 0 ? readComm(pid) : std::string();
            if (app.applicationName.empty()) app.applicationName = klass;
            cw.owningApplication = app;
        }
        out.push_back(std::move(cw));
    }
    if (conn.hasError()) throw PlatformError("The connection to the X server was lost", "X11", 2);
    return out;
}

}  // namespace orvo::x11
