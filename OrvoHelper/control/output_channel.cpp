#include "control/output_channel.h"

#include <unistd.h>

#include <mutex>

namespace orvo {
namespace {

std::mutex& outputLock() {
    static std::mutex m;
    return m;
}

std::string& pending() {
    static std::string p;
    return p;
}

void writeAll(const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n <= 0) return;  // the parent is gone; end of input will tell us
        p += n;
        left -= size_t(n);
    }
}

}  // namespace

void OutputChannel::send(const Response& response) {
    auto encoded = encodeResponse(response);
    if (!encoded) return;
    encoded->push_back('\n');
    std::lock_guard lock(outputLock());
    std::string& buf = pending();
    if (buf.empty()) {
        writeAll(*encoded);
    } else {
        buf += *encoded;
        writeAll(buf);
        buf.clear();
    }
}

void OutputChannel::printLine(const std::string& line) {
    std::lock_guard lock(outputLock());
    pending().append(line).push_back('\n');
}

}  // namespace orvo
