#pragma once
#include <memory>

#include "control/command_queue.h"
#include "control/input_buffer_handler.h"
#include "control/stdout_sink.h"
#include "recorder/screen_recorder.h"

namespace orvo {

// Reads standard input on the calling thread for the rest of the process: bytes are split into
// lines, each line is checked and decoded on its own, and each command goes to the command queue
// (control/command_queue.h). Input waits while the queue is full or the parent leaves a great
// deal of output unread. End of input and "shutdown" end the process here.
[[noreturn]] void runStdinReader(ScreenRecorder& recorder, StdoutSink& sink, InputBufferHandler& handler,
                                 CommandQueue& commands);

}  // namespace orvo
