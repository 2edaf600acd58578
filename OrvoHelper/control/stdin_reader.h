#pragma once
#include <memory>

#include "control/input_buffer_handler.h"
#include "recorder/screen_recorder.h"

namespace orvo {

// Starts the reader thread: chunks of standard input are validated, split into lines and each
// decoded command runs on its own task. End of input shuts the process down.
void startStdinReader(std::shared_ptr<ScreenRecorder> recorder, std::shared_ptr<InputBufferHandler> handler);

}  // namespace orvo
