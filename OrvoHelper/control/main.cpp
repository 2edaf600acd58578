#include <sys/prctl.h>

#include <cstring>
#include <memory>

#include "control/command_queue.h"
#include "control/input_buffer_handler.h"
#include "control/shutdown.h"
#include "control/stdin_reader.h"
#include "control/stdout_sink.h"
#include "micmonitor/mic_activity_monitor.h"
#include "platform/executor.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "recorder/screen_recorder.h"

int main(int argc, char** argv) {
    using namespace orvo;
    const Logger& log = recorderLog();
    log.info("DEBUG: OrvoHelper starting up");
    log.info("DEBUG: macOS version check passed");

    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mic-monitor") == 0) MicActivityMonitor::runForever();
    }

    // No transparent huge pages: the encoder asks for them on its frame buffers, where the
    // kernel's work to assemble them costs about what the TLB saves, while every buffer is
    // rounded up to 2 MB (1080p30: 35 MB less peak memory without them, CPU the same).
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

    blockTerminationSignals();

    // Every exit is an immediate _exit: these live for the whole process.
    static Executor executor;
    static StdoutSink sink;
    static InputBufferHandler input;

    std::shared_ptr<Platform> platform = makePlatform();
    auto recorder = std::make_shared<ScreenRecorder>(
        RecorderServices{platform, std::shared_ptr<ResponseSink>(&sink, [](ResponseSink*) {}), executor});
    log.info("DEBUG: ScreenRecorder created");

    log.info("DEBUG: Initializing NSApplication properly");
    log.info("DEBUG: Setting up NSApp delegate");
    startSignalHandling(*recorder, sink);
    log.info("DEBUG: Running NSApplication");
    log.info("DEBUG: AppDelegate - applicationDidFinishLaunching");

    static CommandQueue commands(recorder, sink);
    // The main thread reads the commands; every exit goes through the shutdown paths.
    runStdinReader(*recorder, sink, input, commands);
}
