#pragma once
#include "control/command.h"
#include "recorder/screen_recorder.h"

namespace orvo {

// Runs one command against the recorder; called on the command's own task. Never throws.
void dispatchCommand(ScreenRecorder& recorder, const Command& command);

}  // namespace orvo
