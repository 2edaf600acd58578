// Fixed texts: the log lines and plain output lines written here are matched word for word by
// the parent's log readers and the tests; the answers' texts live in protocol/parent_texts.h.
#include "control/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/log.h"
#include "protocol/parent_texts.h"

namespace orvo {
namespace {

constexpr auto kWatchdogDelay = std::chrono::seconds(3);

// The exit status of the exit under way, 0 while none is: the first cause of an exit owns it.
std::atomic<int> exitStatus{0};

bool claimExit(int status) {
    int none = 0;
    return exitStatus.compare_exchange_strong(none, status);
}

// Another exit is under way and ends the process: this thread waits for it.
[[noreturn]] void waitForTheOtherExit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs on the executor's timer thread itself, so it fires even when no thread can be started and
// whatever the cleanup is waiting for. An orderly exit that overruns ends with 1; an exit asked
// for by a signal keeps the signal's status.
void startWatchdog(Executor& executor, int status) {
    static Timer watchdog(executor);
    watchdog.start(kWatchdogDelay, std::nullopt, [status] {
        recorderLog().error("Watchdog: Forced exit after 3s timeout - using _exit()");
        _exit(status);
    }, Timer::RunOn::timerThread);
}

// The recording (if any) is torn down and its file finished within the cleanup's limits.
[[noreturn]] void finish(ScreenRecorder& recorder, StdoutSink& sink, int status, bool flushOutput) {
    recorder.synchronousCleanup();
    // Responses already handed over leave before the exit; a parent that does not read them
    // leaves it to the watchdog.
    if (flushOutput) sink.flush(kWatchdogDelay);
    recorderLog().info("Cleanup complete, exiting with _exit()...");
    _exit(status);
}

int statusFor(int sig) { return sig == SIGINT ? 130 : 143; }
const char* nameOf(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// "orvo.signals": waits for SIGINT and SIGTERM for the life of the process. The first one
// finishes the recording's file on the executor and exits with its status; another one while
// that runs exits at once. A signal during an orderly exit leaves it to end the process.
void signalLoop(ScreenRecorder* recorder, StdoutSink* sink) {
    nameCurrentThread("orvo.signals");
    const sigset_t set = terminationSignals();
    bool finishing = false;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        const int status = statusFor(sig);
        if (finishing) {
            recorderLog().info(std::string("Received ") + nameOf(sig) + " again, exiting immediately with _exit()...");
            _exit(status);
        }
        if (!claimExit(status)) continue;
        finishing = true;
        recorderLog().info(std::string("Received ") + nameOf(sig) +
                           ", finishing the recording, then exiting with _exit()...");
        startWatchdog(recorder->executor(), status);
        recorder->executor().post([recorder, sink, status] { finish(*recorder, *sink, status, false); },
                                  "orvo.sigexit");
    }
}

}  // namespace

void shutdownOnEndOfInput(ScreenRecorder& recorder, StdoutSink& sink) {
    if (!claimExit(0)) waitForTheOtherExit();
    recorderLog().info("EOF detected on stdin - parent process closed connection, initiating shutdown...");
    startWatchdog(recorder.executor(), 1);
    finish(recorder, sink, 0, true);
}

void shutdownOnCommand(ScreenRecorder& recorder, StdoutSink& sink) {
    if (!claimExit(0)) waitForTheOtherExit();
    recorderLog().info("Shutdown command received, initiating graceful shutdown...");
    startWatchdog(recorder.executor(), 1);
    sink.send(Response::withState(parent::kStatus, parent::kShuttingDown));
    finish(recorder, sink, 0, true);
}

void blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A parent that closes our stdout must not kill us with SIGPIPE; end of input tells us.
    signal(SIGPIPE, SIG_IGN);
    // Past a file size limit a write fails (and the recording reports it) instead of killing us.
    signal(SIGXFSZ, SIG_IGN);
}

void startSignalHandling(ScreenRecorder& recorder, StdoutSink& sink) {
    // Lives until the process exits, like the reader.
    static std::thread handler(signalLoop, &recorder, &sink);
}

}  // namespace orvo
