#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/log.h"
#include "platform/mic_activity.h"
#include "platform/platform.h"
#include "platform/synthetic/synthetic_mic_activity.h"
#include "platform/synthetic/synthetic_platform.h"

namespace orvo {

// Provided by the Linux backend when it is built in; absent otherwise.
std::shared_ptr<Platform> makeLinuxPlatform(Executor& executor) __attribute__((weak));
bool linuxPlatformAvailable() __attribute__((weak));
std::unique_ptr<MicActivityService> makeLinuxMicActivityService() __attribute__((weak));
std::shared_ptr<Platform> makeWaylandPlatform(Executor& executor) __attribute__((weak));
bool waylandSessionDetected() __attribute__((weak));
bool waylandPlatformAvailable() __attribute__((weak));

namespace {

enum class BackendChoice { automatic, linux, x11Pulse, wayland, synthetic };

// ORVO_PLATFORM names the backend: "linux" is this desktop's own (Wayland in a Wayland session,
// else X11), "x11" and "wayland" force one of them. A name we do not know, or one this build
// lacks, ends the process rather than recording from the wrong source.
BackendChoice chosenBackend(bool linuxBuiltIn) {
    const char* choice = std::getenv("ORVO_PLATFORM");
    if (!choice || !*choice) return BackendChoice::automatic;
    if (std::strcmp(choice, "synthetic") == 0) return BackendChoice::synthetic;
    BackendChoice c;
    if (std::strcmp(choice, "linux") == 0) c = BackendChoice::linux;
    else if (std::strcmp(choice, "x11") == 0) c = BackendChoice::x11Pulse;
    else if (std::strcmp(choice, "wayland") == 0) c = BackendChoice::wayland;
    else {
        recorderLog().error(std::string("Unknown ORVO_PLATFORM '") + choice + "', expected linux, x11, wayland or synthetic");
        std::exit(2);
    }
    if (!linuxBuiltIn || (c == BackendChoice::wayland && !makeWaylandPlatform)) {
        recorderLog().error(std::string("ORVO_PLATFORM=") + choice + ", but this build has no such backend");
        std::exit(2);
    }
    return c;
}

bool waylandSession() { return makeWaylandPlatform && waylandSessionDetected && waylandSessionDetected(); }

// Builds from the synthetic scene; a scene that cannot be read or built from ends the process.
template <class Make>
auto fromSceneOrExit(Make make) {
    try {
        return make(synthetic::loadSceneFromEnvironment());
    } catch (const std::exception& e) {
        recorderLog().error(std::string("Cannot load the synthetic scene: ") + e.what());
        std::exit(2);
    }
}

}  // namespace

std::shared_ptr<Platform> makePlatform(Executor& executor) {
    BackendChoice choice = chosenBackend(makeLinuxPlatform != nullptr);
    switch (choice) {
        case BackendChoice::wayland: return makeWaylandPlatform(executor);
        case BackendChoice::x11Pulse: return makeLinuxPlatform(executor);
        case BackendChoice::linux: return waylandSession() ? makeWaylandPlatform(executor) : makeLinuxPlatform(executor);
        case BackendChoice::automatic:
            // A Wayland session records through the portal, even when Xwayland also sets DISPLAY.
            if (waylandSession() && waylandPlatformAvailable && waylandPlatformAvailable()) return makeWaylandPlatform(executor);
            if (makeLinuxPlatform && linuxPlatformAvailable && linuxPlatformAvailable()) return makeLinuxPlatform(executor);
            break;
        case BackendChoice::synthetic: break;
    }
    return fromSceneOrExit([](synthetic::Scene scene) { return synthetic::makeSyntheticPlatform(std::move(scene)); });
}

std::unique_ptr<MicActivityService> makeMicActivityService() {
    BackendChoice choice = chosenBackend(makeLinuxMicActivityService != nullptr);
    if (choice != BackendChoice::synthetic && makeLinuxMicActivityService) return makeLinuxMicActivityService();
    return fromSceneOrExit([](synthetic::Scene scene) -> std::unique_ptr<MicActivityService> {
        return std::make_unique<synthetic::SyntheticMicActivity>(scene.micActivity);
    });
}

}  // namespace orvo
