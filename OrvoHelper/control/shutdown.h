#pragma once
#include "control/stdout_sink.h"
#include "recorder/screen_recorder.h"

namespace orvo {

// Both run on the reader's thread and exit the process with status 0 (or 1 from the watchdog),
// after what was queued for the parent has been written.
[[noreturn]] void shutdownOnEndOfInput(ScreenRecorder& recorder, StdoutSink& sink);
[[noreturn]] void shutdownOnCommand(ScreenRecorder& recorder, StdoutSink& sink);

// SIGINT exits 130, SIGTERM 143, at once.
void installSignalHandlers();

}  // namespace orvo
