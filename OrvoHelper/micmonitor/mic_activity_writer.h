#pragma once
// Standard output of the monitor mode: one event per line, each written whole and at once. The
// helper mode's response channel does not run in this mode; this is its only writer.
#include "micmonitor/mic_activity_event.h"
#include "orvo/thread_annotations.h"

namespace orvo {

class MicActivityWriter {
public:
    // The monitor's thread; blocks only while the parent is not reading.
    void write(const MicActivityEvent& event) ORVO_EXCLUDES(mutex_);
    // Any thread: nothing is written from now on; waits for a line being written to be whole.
    void close() ORVO_EXCLUDES(mutex_);

private:
    Mutex mutex_;
    bool closed_ ORVO_GUARDED_BY(mutex_) = false;
};

}  // namespace orvo
