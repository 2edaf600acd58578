// Test tool: a pointer on mutter through its org.gnome.Mutter.RemoteDesktop interface, as a
// person would move and click it. Mutter ends a remote-desktop session when the connection that
// made it goes away, so one process holds the session and reads commands from standard input:
//
//   click X Y     move to (X, Y) on the 1920x1080 monitor and press the left button
//   key SYM       press and release the key of X keysym SYM (decimal), e.g. 65307 for Escape
//
// Answers "ready" once the session runs, then "ok" or "error <text>" per command.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kDest = "org.gnome.Mutter.RemoteDesktop";

bool call(GDBusConnection* c, const std::string& path, const char* iface, const char* method, GVariant* args,
          std::string& error, GVariant** out = nullptr) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, kDest, path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
        error = e->message;
        g_error_free(e);
        return false;
    }
    if (out) *out = r;
    else g_variant_unref(r);
    return true;
}

}  // namespace

int main() {
    GError* e = nullptr;
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!c) {
        std::printf("error %s\n", e->message);
        return 1;
    }
    std::string error, session;
    GVariant* r = nullptr;
    if (!call(c, "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, error, &r)) {
        std::printf("error %s\n", error.c_str());
        return 1;
    }
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    session = path;
    g_variant_unref(r);
    const char* iface = "org.gnome.Mutter.RemoteDesktop.Session";
    if (!call(c, session, iface, "Start", nullptr, error)) {
        std::printf("error %s\n", error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string word;
        double x = 0, y = 0;
        in >> word >> x >> y;
        bool ok = word == "key" ? call(c, session, iface, "NotifyKeyboardKeysym", g_variant_new("(ub)", guint32(x), TRUE), error) &&
                                      call(c, session, iface, "NotifyKeyboardKeysym", g_variant_new("(ub)", guint32(x), FALSE), error)
                                : word == "click" &&
                  call(c, session, iface, "NotifyPointerMotionRelative", g_variant_new("(dd)", -4000.0, -4000.0), error) &&
                  call(c, session, iface, "NotifyPointerMotionRelative", g_variant_new("(dd)", x, y), error) &&
                  call(c, session, iface, "NotifyPointerButton", g_variant_new("(ib)", 272, TRUE), error) &&
                  call(c, session, iface, "NotifyPointerButton", g_variant_new("(ib)", 272, FALSE), error);
        if (ok) std::printf("ok\n");
        else std::printf("error %s\n", word == "click" || word == "key" ? error.c_str() : "unknown command");
        std::fflush(stdout);
    }
    call(c, session, iface, "Stop", nullptr, error);
    g_object_unref(c);
    return 0;
}
