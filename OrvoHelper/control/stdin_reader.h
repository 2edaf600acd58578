#pragma once
#include <memory>

#include "control/input_buffer_handler.h"
#include "control/stdout_sink.h"
#include "recorder/screen_recorder.h"

namespace orvo {

// Reads standard input on the calling thread for the rest of the process: bytes are split into
// lines, each line is checked and decoded on its own, and each command runs as its own task on
// the recorder's executor. While the parent leaves too much output unread, input waits. End of
// input and "shutdown" end the process here.
[[noreturn]] void runStdinReader(std::shared_ptr<ScreenRecorder> recorder, StdoutSink& sink,
                                 InputBufferHandler& handler);

}  // namespace orvo
