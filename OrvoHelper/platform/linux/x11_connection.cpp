#include "platform/linux/x11_connection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/platform_error.h"

namespace orvo::x11 {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// A socket connected to the X server of `display` (local socket, abstract first, or TCP), or -1.
int connectToServer(const char* display, Clock::time_point deadline) {
    char* host = nullptr;
    int number = 0;
    if (!xcb_parse_display(display, &host, &number, nullptr)) return -1;
    std::string hostName = host ? host : "";
    std::free(host);
    if (hostName.empty() || hostName == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        for (bool abstract : {true, false}) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return -1;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL
            if (path.size() + offset >= sizeof addr.sun_path) {
                ::close(fd);
                return -1;
            }
            std::memcpy(addr.sun_path + offset, path.data(), path.size());
            socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
            ::close(fd);
        }
        return -1;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostName.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return -1;
    int result = -1;
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = fd;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t errLen = sizeof err;
            if (::poll(&p, 1, remainingMs(deadline)) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0)
                result = fd;
        }
        if (result != fd) ::close(fd);
    }
    ::freeaddrinfo(found);
    return result;
}

// False when a server takes the connection but does not answer its setup request in time.
// Where no server takes it at all, xcb_connect fails at once with its own message.
bool serverAnswers(const char* display, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    int fd = connectToServer(display, deadline);
    if (fd < 0) return true;
    // The setup request: little-endian, protocol 11.0, no authorisation. Any answer (even a refusal)
    // shows the server is there.
    const uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool answered = false;
    if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == ssize_t(sizeof setup)) {
        pollfd p{fd, POLLIN, 0};
        int n;
        while ((n = ::poll(&p, 1, remainingMs(deadline))) < 0 && errno == EINTR) {
        }
        answered = n == 1;
    } else {
        answered = true;  // refused outright: xcb_connect says so
    }
    ::close(fd);
    return answered;
}

}  // namespace

Connection::Connection(const char* display) {
    const char* name = display ? display : std::getenv("DISPLAY");
    if (name && *name && !serverAnswers(name, kAnswerTimeout))
        throw PlatformError(std::string("The X server at ") + name + " does not answer", "X11", 3);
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

bool Connection::answersWithin(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(conn_);
    if (xcb_flush(conn_) <= 0) return false;
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(conn_, cookie.sequence, &reply, &error)) {
            std::free(reply);
            std::free(error);
            return !hasError();
        }
        if (hasError()) return false;
        pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n == 0) return false;
        if (n < 0 && errno != EINTR) return false;
    }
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
