#include <cstdlib>
#include <cstring>
#include <stdexcept>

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

std::shared_ptr<Platform> makePlatform() {
    const char* choice = std::getenv("ORVO_PLATFORM");
    bool wantLinux = choice && std::strcmp(choice, "linux") == 0;
    bool wantSynthetic = choice && std::strcmp(choice, "synthetic") == 0;
    if (choice && *choice && !wantLinux && !wantSynthetic) {
        recorderLog().error(std::string("Unknown ORVO_PLATFORM '") + choice + "', expected linux or synthetic");
        std::exit(2);
    }
    if (wantLinux && !makeLinuxPlatform) {
        recorderLog().error("ORVO_PLATFORM=linux, but this build has no Linux backend");
        std::exit(2);
    }
    if (!wantSynthetic && makeLinuxPlatform && (wantLinux || (linuxPlatformAvailable && linuxPlatformAvailable())))
        return makeLinuxPlatform();
    try {
        return synthetic::makeSyntheticPlatform(synthetic::loadSceneFromEnvironment());
    } catch (const std::exception& e) {
        recorderLog().error(std::string("Cannot load the synthetic scene: ") + e.what());
        std::exit(2);
    }
}

std::unique_ptr<MicActivityService> makeMicActivityService() {
    const char* choice = std::getenv("ORVO_PLATFORM");
    bool wantLinux = choice && std::strcmp(choice, "linux") == 0;
    bool wantSynthetic = choice && std::strcmp(choice, "synthetic") == 0;
    if (choice && *choice && !wantLinux && !wantSynthetic) {
        recorderLog().error(std::string("Unknown ORVO_PLATFORM '") + choice + "', expected linux or synthetic");
        std::exit(2);
    }
    if (wantLinux && !makeLinuxMicActivityService) {
        recorderLog().error("ORVO_PLATFORM=linux, but this build has no Linux backend");
        std::exit(2);
    }
    if (!wantSynthetic && makeLinuxMicActivityService) return makeLinuxMicActivityService();
    try {
        return std::make_unique<synthetic::SyntheticMicActivity>(synthetic::loadSceneFromEnvironment().micActivity);
    } catch (const std::exception& e) {
        recorderLog().error(std::string("Cannot load the synthetic scene: ") + e.what());
        std::exit(2);
    }
}

}  // namespace orvo
