/*
 * Runs the portal's handshake over D-Bus as blocking calls on the caller's thread. The constructor
 * opens the connection and derives the sender part of the request paths. start() then creates the
 * session, selects the source and starts the stream, each through Bus::request, which turns the
 * portal's call-then-signal exchange into one wait. The session handle from the first step is what
 * the later steps, openPipeWireRemote() and the destructor refer to, so openPipeWireRemote() must
 * follow start(). Failures leave as PlatformError with a code for each kind.
 */
#include "platform/wayland/screencast_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>

#include "platform/log.h"
#include "platform/platform_error.h"

namespace orvo::wayland {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Milliseconds, and only for the reply to a method call; the wait for a request's Response is
// timed separately, in seconds.
constexpr int kCallTimeoutMs = 30'000;
// The chooser waits for a person; a stop of the recording closes the connection first.
constexpr guint kChooserTimeoutSeconds = 600;
// For CreateSession and SelectSources, whose answers do not wait for the chooser.
constexpr guint kRequestTimeoutSeconds = 30;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of `error` and frees it; null is allowed and leaves just `what`. It never
// returns, so callers may use their result right after the check.
[[noreturn]] void fail(const std::string& what, GError* error, long code) {
    std::string text = what;
    if (error) {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    throw PlatformError(text, "ScreenCast", code);
}

// In process 4242 the first call gives "orvo4242_1", the next "orvo4242_2". The counter is shared
// by all sessions and atomic, so two threads never get the same token, and with it the same
// request path.
std::string nextToken() {
    static std::atomic<unsigned> counter{0};
    return "orvo" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace

struct ScreenCastSession::Bus {
    GDBusConnection* conn = nullptr;
    std::string senderPath;  // the unique name as request paths spell it

    // The connection belongs to this object alone, so closing it disturbs no other D-Bus user in
    // the process.
    ~Bus() {
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
    }

    // One portal request: subscribes to the Response at the path the portal will use before
    // calling, so the answer cannot slip past; then waits for it. Returns the results vardict.
    VariantPtr request(const char* method, GVariant* parameters, const std::string& token, guint timeoutSeconds) {
        // With sender path "1_57" and token "orvo4242_3" this ends in "/request/1_57/orvo4242_3".
        // `token` must therefore be the same string the caller put in the options as handle_token.
        const std::string path = "/org/freedesktop/portal/desktop/request/" + senderPath + "/" + token;
        struct Wait {
            bool done = false;
            bool timedOut = false;
            guint32 code = 2;
            GVariant* results = nullptr;
        } wait;
        // GDBus delivers a signal to the context that was the thread default when it was
        // subscribed. A context of its own lets this wait run without a main loop and without
        // dispatching unrelated sources.
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        guint sub = g_dbus_connection_signal_subscribe(
            conn, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
                auto* w = static_cast<Wait*>(data);
                // Only the first Response counts; a second would overwrite `results` and leak the
                // first.
                if (w->done) return;
                // "@a{sv}" hands over a new reference, which the VariantPtr below takes.
                g_variant_get(params, "(u@a{sv})", &w->code, &w->results);
                w->done = true;
            },
            &wait, nullptr);
        // The match rule reaches the bus before the call below: both go out in order on one
        // connection.
        GError* error = nullptr;
        // The reply carries only the request's handle; the outcome comes in the Response signal.
        // One that arrives during this call stays queued in ctx until the loop below runs it.
        GVariant* reply = g_dbus_connection_call_sync(conn, kPortal, kPortalPath, kScreenCast, method, parameters,
                                                      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                      nullptr, &error);
        GSource* timer = nullptr;
        if (reply) {
            const gchar* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            // The wait still goes by the computed path, so this log line can explain a timeout
            // that follows.
            if (path != handle)
                recorderLog().error(std::string("ScreenCast: the portal answers at ") + handle + ", not " + path);
            g_variant_unref(reply);
            timer = g_timeout_source_new_seconds(timeoutSeconds);
            g_source_set_callback(
                timer,
                [](gpointer data) -> gboolean {
                    static_cast<Wait*>(data)->timedOut = true;
                    return G_SOURCE_REMOVE;
                },
                &wait, nullptr);
            // Attached to ctx, the one context this loop iterates. The time counts from the
            // portal's reply, not from the start of the call.
            g_source_attach(timer, ctx);
            // Ends on the answer, the timer or a closed connection. The last two leave `done`
            // false and become error 3.
            while (!wait.done && !wait.timedOut && !g_dbus_connection_is_closed(conn))
                g_main_context_iteration(ctx, TRUE);
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        // The callbacks hold a pointer to `wait` on this stack frame, so the subscription is ended
        // and ctx drained before the function can return or throw.
        g_dbus_connection_signal_unsubscribe(conn, sub);
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
        // Thrown only now, so that a refused call also unsubscribes and pops the context first.
        if (!reply) fail(std::string("The ScreenCast portal refused ") + method, error, 2);
        if (!wait.done) {
            if (wait.results) g_variant_unref(wait.results);
            throw PlatformError(std::string("The ScreenCast portal did not answer ") + method, "ScreenCast", 3);
        }
        // Owned before the code is checked, so the throws below release it too.
        VariantPtr results(wait.results);
        // Portal response codes: 0 is success, 1 a cancel by the user, anything else another end.
        // The cancel has its own error code so that callers can tell it from a failure.
        if (wait.code == 1)
            throw PlatformError("The user declined screen capture in the ScreenCast chooser", "ScreenCast", 1);
        if (wait.code != 0)
            throw PlatformError(std::string("The ScreenCast portal ended ") + method + " with an error", "ScreenCast", 4);
        return results;
    }
};

ScreenCastSession::ScreenCastSession() : bus_(std::make_unique<Bus>()) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) fail("No session bus for the ScreenCast portal", error, 5);
    // A private connection rather than GLib's shared one, since Bus closes it. The message-bus
    // flag makes GLib say Hello, which is what gives the connection the unique name read below.
    bus_->conn = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_->conn) fail("Cannot connect to the session bus", error, 5);
    // Losing the bus must end the capture, not the process.
    g_dbus_connection_set_exit_on_close(bus_->conn, FALSE);
    std::string unique = g_dbus_connection_get_unique_name(bus_->conn);
    // ":1.57" becomes "1_57", the spelling the portal uses in request paths.
    for (char c : unique) {
        if (c == ':') continue;
        bus_->senderPath += c == '.' ? '_' : c;
    }
}

ScreenCastSession::~ScreenCastSession() {
    // Runs before bus_ is destroyed, so the connection is still open. The handle is empty when
    // start() never got a session. The result is ignored and the wait limited to 2 seconds, as the
    // connection closes next anyway.
    if (!sessionHandle_.empty() && bus_->conn && !g_dbus_connection_is_closed(bus_->conn)) {
        GVariant* r = g_dbus_connection_call_sync(bus_->conn, kPortal, sessionHandle_.c_str(),
                                                  "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (r) g_variant_unref(r);
    }
}

ScreenCastStream ScreenCastSession::start(const ScreenCastRequest& req) {
    GDBusConnection* conn = bus_->conn;
    // Which cursor modes the portal offers: embedded (2) when it can, else metadata (4).
    uint32_t cursorModes = 0;
    {
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(
            conn, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kScreenCast, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            kCallTimeoutMs, nullptr, &error);
        if (!r) fail("The ScreenCast portal is not available", error, 6);
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        // With another type cursorModes stays 0, and cursor_mode is then left out of
        // SelectSources.
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) cursorModes = g_variant_get_uint32(v);
        g_variant_unref(v);
        g_variant_unref(r);
    }

    {
        std::string token = nextToken();
        std::string sessionToken = nextToken();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
        VariantPtr results = bus_->request("CreateSession", g_variant_new("(a{sv})", &opts), token, kRequestTimeoutSeconds);
        const gchar* handle = nullptr;
        // The handle is accepted as a string or as an object path. It points into `results`, so it
        // is copied before that goes out of scope.
        if (!g_variant_lookup(results.get(), "session_handle", "&s", &handle) &&
            !g_variant_lookup(results.get(), "session_handle", "&o", &handle))
            throw PlatformError("The ScreenCast portal gave no session", "ScreenCast", 7);
        // Stored at once: if a later step throws, the destructor can still close the session.
        sessionHandle_ = handle;
    }

    ScreenCastStream out;
    {
        // With showCursor, modes 7 give 2 and an embedded pointer; modes 5 give 4, leaving
        // cursorEmbedded false so the consumer draws it; modes 1 stay at 1, with no pointer.
        uint32_t cursor = 1;  // hidden
        if (req.showCursor) {
            if (cursorModes & 2) {
                cursor = 2;
                out.cursorEmbedded = true;
            } else if (cursorModes & 4) {
                cursor = 4;
            }
        }
        std::string token = nextToken();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // A bit mask on the portal's side; the Source values are its bits, and one is sent. With
        // "multiple" off, a single stream is expected, which is why only the first is read after
        // Start.
        g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(uint32_t(req.source)));
        g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        if (cursorModes) g_variant_builder_add(&opts, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
        // Remembered until revoked: the user chooses once.
        g_variant_builder_add(&opts, "{sv}", "persist_mode", g_variant_new_uint32(2));
        if (req.restoreToken && !req.restoreToken->empty())
            g_variant_builder_add(&opts, "{sv}", "restore_token", g_variant_new_string(req.restoreToken->c_str()));
        bus_->request("SelectSources", g_variant_new("(oa{sv})", sessionHandle_.c_str(), &opts), token,
                      kRequestTimeoutSeconds);
    }

    {
        std::string token = nextToken();
        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        VariantPtr results = bus_->request("Start", g_variant_new("(osa{sv})", sessionHandle_.c_str(), "", &opts),
                                           token, kChooserTimeoutSeconds);
        const gchar* restore = nullptr;
        // Stays empty when the portal returns none; storeRestoreToken ignores an empty token, so
        // the kept one survives.
        if (g_variant_lookup(results.get(), "restore_token", "&s", &restore) && restore) restoreToken_ = restore;
        GVariant* streams = g_variant_lookup_value(results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
        if (!streams || g_variant_n_children(streams) == 0) {
            if (streams) g_variant_unref(streams);
            throw PlatformError("The ScreenCast portal started no stream", "ScreenCast", 8);
        }
        GVariant* props = nullptr;
        g_variant_get_child(streams, 0, "(u@a{sv})", &out.nodeID, &props);
        // A missing property leaves its fields at 0, which the capture code takes as unknown size
        // and replaces with 1920 x 1080 when it has no other.
        g_variant_lookup(props, "position", "(ii)", &out.x, &out.y);
        g_variant_lookup(props, "size", "(ii)", &out.width, &out.height);
        g_variant_unref(props);
        g_variant_unref(streams);
    }
    return out;
}

int ScreenCastSession::openPipeWireRemote() {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    // This method answers directly, with no Request object or Response, so it does not go through
    // Bus::request.
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_->conn, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", sessionHandle_.c_str(), &opts), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!r) fail("The ScreenCast portal gave no PipeWire remote", error, 9);
    gint32 index = -1;
    // "h" is an index into the descriptor list sent with the message, not a descriptor itself.
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    // g_unix_fd_list_get duplicates the descriptor, so the result outlives the list and is the
    // caller's to close. Without a list, `error` is still null, which fail() accepts.
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) fail("The ScreenCast portal gave no PipeWire remote", error, 9);
    return fd;
}

}  // namespace orvo::wayland
