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
std::shared_ptr<Platform> makeLinuxPlatform() __attribute__((weak));
bool linuxPlatformAvailable() __attribute__((weak));
std::unique_ptr<MicActivityService> makeLinuxMicActivityService() __attribute__((weak));

namespace {

enum class BackendChoice { automatic, x11Pulse, synthetic };

// ORVO_PLATFORM names the backend; a name we do not know, or "linux" in a build without it, ends
// the process rather than recording from the wrong source.
BackendChoice chosenBackend(bool linuxBuiltIn) {
    const char* choice = std::getenv("ORVO_PLATFORM");
    if (!choice || !*choice) return BackendChoice::automatic;
    if (std::strcmp(choice, "synthetic") == 0) return BackendChoice::synthetic;
    if (std::strcmp(choice, "linux") != 0) {
        recorderLog().error(std::string("Unknown ORVO_PLATFORM '") + choice + "', expected linux or synthetic");
        std::exit(2);
    }
    if (!linuxBuiltIn) {
        recorderLog().error("ORVO_PLATFORM=linux, but this build has no Linux backend");
        std::exit(2);
    }
    return BackendChoice::x11Pulse;
}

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

std::shared_ptr<Platform> makePlatform() {
    BackendChoice choice = chosenBackend(makeLinuxPlatform != nullptr);
    if (choice == BackendChoice::x11Pulse ||
        (choice == BackendChoice::automatic && makeLinuxPlatform && linuxPlatformAvailable && linuxPlatformAvailable()))
        return makeLinuxPlatform();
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
