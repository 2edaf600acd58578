#pragma once
// Which processes use a microphone, as the audio layer sees it: the platform side of the
// microphone activity monitor.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

// One process with a record stream running on a microphone.
struct MicCapturingProcess {
    int32_t pid = 0;                            // 0 when the audio layer does not say
    std::optional<std::string> appIdentifier;   // the application's identifier as the system knows it
    std::optional<std::string> appName;         // the application's display name
    std::optional<std::string> executablePath;  // full path of the process's executable
};

struct MicActivitySnapshot {
    bool anyInputRunning = false;                // some microphone is in use by someone
    std::vector<MicCapturingProcess> capturing;  // the audio layer's order, one entry per process
};

class MicActivityService {
public:
    virtual ~MicActivityService() = default;

    // Whether the audio layer can tell which processes capture. Fixed for the service's life.
    virtual bool perProcess() const = 0;

    // Starts watching. `changed` runs on a thread of the service whenever devices, record streams
    // or clients may have changed, and when the audio server goes away or answers again; it must
    // return quickly and must not call into the service. Call once, from any thread; never blocks.
    virtual void startListening(std::function<void()> changed) = 0;

    // When it returns, `changed` is not running and will not run again. Any thread but the one
    // `changed` runs on; blocks until the service's threads are joined.
    virtual void stopListening() = 0;

    // The state now. Any thread; blocks for the audio layer's answers, a bounded wait. Without
    // an audio server nothing is in use.
    virtual MicActivitySnapshot snapshot() = 0;
};

// ORVO_PLATFORM=linux: PulseAudio; synthetic: the scripted timeline of the scene (ORVO_SCENE).
// Unset: PulseAudio whenever this build has it, answering or not, since the monitor waits for a
// server that is not there yet; the synthetic timeline otherwise. Exits with status 2 on a bad
// choice or scene, as the platform does.
std::unique_ptr<MicActivityService> makeMicActivityService();

}  // namespace orvo
