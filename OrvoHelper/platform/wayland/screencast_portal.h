#pragma once
// One session of the ScreenCast portal (org.freedesktop.portal.ScreenCast) through GDBus on a
// private bus connection: CreateSession, SelectSources, Start (the user's chooser, or none with
// a restore token) and OpenPipeWireRemote. Closing the session (or dropping the connection)
// ends the stream the compositor sends.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvo::wayland {

struct ScreenCastRequest {
    enum class Source : uint32_t { monitor = 1, window = 2 };
    Source source = Source::monitor;
    bool showCursor = true;
    std::optional<std::string> restoreToken;
};

struct ScreenCastStream {
    uint32_t nodeID = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;  // from the portal, when it says
    bool cursorEmbedded = false;  // else drawn from the stream's cursor metadata (or hidden)
};

class ScreenCastSession {
public:
    ScreenCastSession();   // connects to the session bus; throws PlatformError
    ~ScreenCastSession();  // closes the session
    ScreenCastSession(const ScreenCastSession&) = delete;
    ScreenCastSession& operator=(const ScreenCastSession&) = delete;

    // The whole handshake; blocks while the chooser is up. Throws PlatformError: a chooser the
    // user cancelled says "declined" in its description.
    ScreenCastStream start(const ScreenCastRequest& request);
    // The token Start returned (empty when the portal gave none).
    const std::string& restoreToken() const { return restoreToken_; }
    // The PipeWire remote of this session: a descriptor the caller owns.
    int openPipeWireRemote();

private:
    struct Bus;
    std::unique_ptr<Bus> bus_;
    std::string sessionHandle_;
    std::string restoreToken_;
};

}  // namespace orvo::wayland
