#include "platform/log.h"

#include <unistd.h>

#include <cstring>

namespace orvo {

void Logger::write(std::string_view level, std::string_view text) const {
    std::string line;
    line.reserve(subsystem_.size() + category_.size() + level.size() + text.size() + 8);
    line.append(subsystem_).append(" [").append(category_).append("] ").append(level).append(": ");
    line.append(text).push_back('\n');
    // One write per line so concurrent lines never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) return;
        p += n;
        left -= size_t(n);
    }
}

void Logger::writeRaw(const char* line) {
    ssize_t n = ::write(2, line, std::strlen(line));
    (void)n;
}

const Logger& recorderLog() {
    static const Logger log(kLogSubsystem, "ScreenRecorder");
    return log;
}

}  // namespace orvo
