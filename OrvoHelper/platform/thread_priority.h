#pragma once
// Scheduling priority of the calling thread.

namespace orvo {

// Makes the calling thread (and the threads it starts from now on, which inherit it) yield the
// CPU to normal threads when both want it, by `niceIncrement` steps of the system's nice scale.
// Best effort: a refusal leaves the priority as it was. Any thread.
void lowerCurrentThreadPriority(int niceIncrement);

}  // namespace orvo
