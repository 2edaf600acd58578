#include "micmonitor/mic_activity_writer.h"

#include <unistd.h>

#include <cerrno>

namespace orvo {

void MicActivityWriter::write(const MicActivityEvent& event) {
    std::string line = encodeMicActivityEvent(event);
    line.push_back('\n');
    MutexLock lock(mutex_);
    if (closed_) return;
    // Straight to the descriptor: nothing sits in a buffer waiting for a flush.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the parent is gone; end of input will tell
        p += n;
        left -= size_t(n);
    }
}

void MicActivityWriter::close() {
    MutexLock lock(mutex_);
    closed_ = true;
}

}  // namespace orvo
