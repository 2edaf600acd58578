#pragma once
#include "control/stdout_sink.h"
#include "recorder/screen_recorder.h"

namespace orvo {

// End of input, "shutdown", SIGINT and SIGTERM all end the process after synchronousCleanup()
// (which finishes a running recording's file within its limits), under a 3-second watchdog.
// The first of them owns the exit and its status.

// Both run on the reader's thread and exit the process with status 0 (or 1 from the watchdog),
// after what was queued for the parent has been written.
[[noreturn]] void shutdownOnEndOfInput(ScreenRecorder& recorder, StdoutSink& sink);
[[noreturn]] void shutdownOnCommand(ScreenRecorder& recorder, StdoutSink& sink);

// The main thread, before any other thread starts: SIGINT and SIGTERM are taken by one thread
// of their own (every thread inherits the mask); SIGPIPE and SIGXFSZ are ignored.
void blockTerminationSignals();
// Starts that thread: SIGINT exits 130 and SIGTERM 143, once the file is finished (a second
// signal, or the watchdog, ends it sooner with the same status).
void startSignalHandling(ScreenRecorder& recorder, StdoutSink& sink);

}  // namespace orvo
