#pragma once
// Joins threads that cannot be joined where they end: a thread that lets go of its own owner, or
// one started to run a completion off the caller's stack. Handed over, such a thread is still
// owned and joined (by the reaper's own thread, "orvo.reaper"), never detached.
#include <thread>

namespace orvo {

// Any thread, the handed-over one included; never waits for it.
void joinLater(std::thread thread);

}  // namespace orvo
