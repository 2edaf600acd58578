#include "platform/linux/x11_connection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstring>

#include "platform/platform_error.h"

namespace orvo::x11 {

Connection::Connection(const char* display) {
    int screenNumber = 0;
    conn_ = xcb_connect(display, &screenNumber);
    if (!conn_ || xcb_connection_has_error(conn_)) {
        if (conn_) xcb_disconnect(conn_);
        conn_ = nullptr;
        const char* name = display ? display : std::getenv("DISPLAY");
        throw PlatformError(std::string("Cannot open the X display ") + (name && *name ? name : "(DISPLAY is not set)"),
                            "X11", 1);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    screen_ = it.data;

    // Ask for every extension version at once, then collect the answers.
    auto randrC = xcb_randr_query_version(conn_, 1, 5);
    auto shmC = xcb_shm_query_version(conn_);
    auto fixesC = xcb_xfixes_query_version(conn_, 4, 0);
    auto damageC = xcb_damage_query_version(conn_, 1, 1);
    auto compC = xcb_composite_query_version(conn_, 0, 4);

    if (Reply<xcb_randr_query_version_reply_t> r{xcb_randr_query_version_reply(conn_, randrC, nullptr)})
        randrMonitors_ = r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 5);
    if (Reply<xcb_shm_query_version_reply_t> r{xcb_shm_query_version_reply(conn_, shmC, nullptr)}) shm_ = true;
    if (Reply<xcb_xfixes_query_version_reply_t> r{xcb_xfixes_query_version_reply(conn_, fixesC, nullptr)})
        xfixes_ = r->major_version >= 2;
    if (Reply<xcb_damage_query_version_reply_t> r{xcb_damage_query_version_reply(conn_, damageC, nullptr)}) {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_damage_id);
        damage_ = ext && ext->present;
        if (damage_) damageEventBase_ = ext->first_event;
    }
    if (Reply<xcb_composite_query_version_reply_t> r{xcb_composite_query_version_reply(conn_, compC, nullptr)})
        composite_ = r->major_version > 0 || r->minor_version >= 2;
}

Connection::~Connection() {
    if (conn_) xcb_disconnect(conn_);
}

xcb_atom_t Connection::atom(const char* name) {
    for (auto& [n, a] : atoms_)
        if (n == name) return a;
    Reply<xcb_intern_atom_reply_t> r{
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr)};
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    if (a != XCB_ATOM_NONE) atoms_.emplace_back(name, a);
    return a;
}

std::string Connection::atomName(xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> r{xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr)};
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()), size_t(xcb_get_atom_name_name_length(r.get())));
}

std::vector<uint8_t> Connection::property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, xcb_atom_t* actualType,
                                          uint8_t* format) {
    if (prop == XCB_ATOM_NONE) return {};
    // 64 K 32-bit units is far more than any title or client list needs.
    Reply<xcb_get_property_reply_t> r{
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, prop, type, 0, 1u << 16), nullptr)};
    if (!r || r->type == XCB_ATOM_NONE) return {};
    if (actualType) *actualType = r->type;
    if (format) *format = r->format;
    const uint8_t* data = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
    int len = xcb_get_property_value_length(r.get());
    return std::vector<uint8_t>(data, data + (len > 0 ? len : 0));
}

std::vector<uint32_t> Connection::property32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    uint8_t format = 0;
    std::vector<uint8_t> bytes = property(w, prop, type, nullptr, &format);
    if (format != 32) return {};
    std::vector<uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace orvo::x11
