#pragma once
// One xcb connection with the extensions the capture backend uses, and small RAII helpers for
// xcb replies. Each capture stream opens its own connection so its events stay its own.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace orvo::x11 {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class Connection {
public:
    // How long an X server may take to answer before it counts as unreachable.
    static constexpr std::chrono::milliseconds kAnswerTimeout{1500};

    // Opens $DISPLAY (or `display`); throws PlatformError when no X server answers (within
    // kAnswerTimeout: a stopped server, or a dead one whose socket lives on, would otherwise keep
    // the caller waiting for ever).
    explicit Connection(const char* display = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return conn_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool hasError() const { return xcb_connection_has_error(conn_) != 0; }
    // One round trip, waited for at most `timeout`; false when the server did not answer.
    bool answersWithin(std::chrono::milliseconds timeout);

    // Extensions, negotiated once at open (each must be version-queried before use).
    bool hasRandrMonitors() const { return randrMonitors_; }
    bool hasShm() const { return shm_; }
    bool hasXfixes() const { return xfixes_; }
    bool hasDamage() const { return damage_; }
    bool hasComposite() const { return composite_; }
    uint8_t damageEventBase() const { return damageEventBase_; }

    xcb_atom_t atom(const char* name);  // cached; XCB_ATOM_NONE on failure
    std::string atomName(xcb_atom_t atom);

    // A property's raw bytes, or empty when it is absent. `type` XCB_ATOM_ANY accepts any type;
    // `actualType` receives the type the server reports.
    std::vector<uint8_t> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, xcb_atom_t* actualType = nullptr,
                                  uint8_t* format = nullptr);
    std::vector<uint32_t> property32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type);

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    bool randrMonitors_ = false;
    bool shm_ = false;
    bool xfixes_ = false;
    bool damage_ = false;
    bool composite_ = false;
    uint8_t damageEventBase_ = 0;
    std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

}  // namespace orvo::x11
