#pragma once
#include "recorder/screen_recorder.h"

namespace orvo {

// Both run on the reader's thread and exit the process with status 0 (or 1 from the watchdog).
[[noreturn]] void shutdownOnEndOfInput(ScreenRecorder& recorder);
[[noreturn]] void shutdownOnCommand(ScreenRecorder& recorder);

// SIGINT exits 130, SIGTERM 143, at once.
void installSignalHandlers();

}  // namespace orvo
