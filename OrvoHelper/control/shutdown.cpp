#include "control/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "control/output_channel.h"
#include "platform/log.h"

namespace orvo {
namespace {

constexpr auto kWatchdogDelay = std::chrono::seconds(3);

void startWatchdog() {
    std::thread([] {
        pthread_setname_np(pthread_self(), "orvo.watchdog");
        std::this_thread::sleep_for(kWatchdogDelay);
        recorderLog().error("Watchdog: Forced exit after 3s timeout - using _exit()");
        _exit(1);
    }).detach();
}

[[noreturn]] void finish(ScreenRecorder& recorder) {
    recorder.synchronousCleanup();
    recorderLog().info("Cleanup complete, exiting with _exit()...");
    _exit(0);
}

void onSignal(int sig) {
    if (sig == SIGINT) {
        Logger::writeRaw("com.orvo.helper [ScreenRecorder] info: Received SIGINT, exiting immediately with _exit()...\n");
        _exit(130);
    }
    Logger::writeRaw("com.orvo.helper [ScreenRecorder] info: Received SIGTERM, exiting immediately with _exit()...\n");
    _exit(143);
}

}  // namespace

void shutdownOnEndOfInput(ScreenRecorder& recorder) {
    recorderLog().info("EOF detected on stdin - parent process closed connection, initiating shutdown...");
    startWatchdog();
    finish(recorder);
}

void shutdownOnCommand(ScreenRecorder& recorder) {
    recorderLog().info("Shutdown command received, initiating graceful shutdown...");
    startWatchdog();
    OutputChannel::send(Response::withState("status", "shutting_down"));
    finish(recorder);
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A parent that closes our stdout must not kill us with SIGPIPE; end of input tells us.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace orvo
