#include "control/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/log.h"

namespace orvo {
namespace {

constexpr auto kWatchdogDelay = std::chrono::seconds(3);

// Runs on the executor's timer thread itself, so it fires even when no thread can be started and
// whatever the cleanup is waiting for.
void startWatchdog(Executor& executor) {
    static Timer watchdog(executor);
    watchdog.start(kWatchdogDelay, std::nullopt, [] {
        recorderLog().error("Watchdog: Forced exit after 3s timeout - using _exit()");
        _exit(1);
    }, Timer::RunOn::timerThread);
}

[[noreturn]] void finish(ScreenRecorder& recorder, StdoutSink& sink) {
    recorder.synchronousCleanup();
    // Responses already handed over leave before the exit; a parent that does not read them
    // leaves it to the watchdog.
    sink.flush(kWatchdogDelay);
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

void shutdownOnEndOfInput(ScreenRecorder& recorder, StdoutSink& sink) {
    recorderLog().info("EOF detected on stdin - parent process closed connection, initiating shutdown...");
    startWatchdog(recorder.executor());
    finish(recorder, sink);
}

void shutdownOnCommand(ScreenRecorder& recorder, StdoutSink& sink) {
    recorderLog().info("Shutdown command received, initiating graceful shutdown...");
    startWatchdog(recorder.executor());
    sink.send(Response::withState("status", "shutting_down"));
    finish(recorder, sink);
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
