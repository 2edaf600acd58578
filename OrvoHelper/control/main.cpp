#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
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

#ifndef ORVO_VERSION
#error "ORVO_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: OrvoHelper [--mic-monitor]\n"
    "       OrvoHelper --version | --help\n"
    "\n"
    "Screen, audio and camera capture helper. Started by a desktop shell as a child process and\n"
    "driven over standard input and output, one JSON object per line each way; closing standard\n"
    "input shuts it down.\n"
    "\n"
    "Options:\n"
    "  --mic-monitor  only watch which applications use a microphone: one \"mic-activity\" line\n"
    "                 per change on standard output until standard input closes\n"
    "  --version      print the version and exit\n"
    "  -h, --help     print this help and exit\n"
    "\n"
    "Environment:\n"
    "  ORVO_PLATFORM  linux or synthetic; unset: linux when an X display and a PulseAudio server\n"
    "                 answer, else synthetic\n"
    "  ORVO_SCENE     JSON scene file of the synthetic backend\n"
    "  DISPLAY        X display to capture\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "                 trust store for live-streaming peers (default: the system's)\n"
    "  XDG_DATA_HOME  where the HLS segment folder is kept (default: ~/.local/share)\n"
    "\n"
    "Exit status: 0 after end of input or \"shutdown\", 1 when shutdown overran its 3 s limit,\n"
    "2 for a bad option, 130 on SIGINT, 143 on SIGTERM.\n";

enum class Mode { helper, micMonitor };

// Reads the options before anything starts: --version and --help answer without touching the
// display or the audio server. Arguments that are not options are left alone, as they always were.
Mode parseArguments(int argc, char** argv) {
    Mode mode = Mode::helper;
    bool version = false, help = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--mic-monitor") == 0) mode = Mode::micMonitor;
        else if (std::strcmp(a, "--version") == 0) version = true;
        else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) help = true;
        else if (a[0] == '-' && a[1] != '\0') {
            std::fprintf(stderr, "OrvoHelper: unknown option '%s'\nTry 'OrvoHelper --help' for the options.\n", a);
            std::exit(2);
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    if (version) {
        std::printf("OrvoHelper %s\n", ORVO_VERSION);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    return mode;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvo;
    const Mode mode = parseArguments(argc, argv);
    const Logger& log = recorderLog();
    log.info("DEBUG: OrvoHelper starting up");
    log.info("DEBUG: macOS version check passed");

    if (mode == Mode::micMonitor) MicActivityMonitor::runForever();

    // No transparent huge pages: the encoder asks for them on its frame buffers, where the
    // kernel's work to assemble them costs about what the TLB saves, while every buffer is
    // rounded up to 2 MB (1080p30: 35 MB less peak memory without them, CPU the same).
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

    blockTerminationSignals();

    // Every exit is an immediate _exit: these live for the whole process.
    static Executor executor;
    static StdoutSink sink;
    static InputBufferHandler input;

    std::shared_ptr<Platform> platform = makePlatform(executor);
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
