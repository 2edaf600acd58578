#include "control/stdin_reader.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "control/shutdown.h"
#include "platform/log.h"

namespace orvo {
namespace {

constexpr size_t kReadSize = 64 * 1024;

// A parent sending nothing but bad lines gets a note for each of the first few in a second; the
// rest are counted and the count rides on the next note.
class DropNotes {
public:
    void note(const Logger& log, const std::string& reason, size_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (now - windowStart_ >= std::chrono::seconds(1)) {
            windowStart_ = now;
            inWindow_ = 0;
        }
        if (++inWindow_ > kPerSecond) {
            ++unshown_;
            return;
        }
        std::string text = "Dropped an input line: " + reason + " (" + std::to_string(bytes) + " bytes)";
        if (unshown_ > 0) text += "; " + std::to_string(unshown_) + " more dropped before it without a note";
        unshown_ = 0;
        log.info(text);
    }

private:
    static constexpr int kPerSecond = 20;
    std::chrono::steady_clock::time_point windowStart_{};
    int inWindow_ = 0;
    uint64_t unshown_ = 0;
};

}  // namespace

void runStdinReader(ScreenRecorder& recorder, StdoutSink& sink, InputBufferHandler& handler,
                    CommandQueue& commands) {
    nameCurrentThread("orvo.stdin");
    const Logger& log = recorderLog();
    DropNotes drops;
    std::string reason;
    auto onLine = [&](const std::string& line) {
        auto command = decodeCommand(line, &reason);
        if (!command) {
            // No response, so the parent's developer learns why only here.
            drops.note(log, reason, line.size());
            return;
        }
        log.info("DEBUG: Successfully decoded command: " + command->cmd);
        if (command->cmd == "shutdown") shutdownOnCommand(recorder, sink);
        commands.submit(std::move(*command), line.size());
    };
    char buf[kReadSize];
    for (;;) {
        sink.waitForRoom(StdoutSink::kReaderHoldBytes);
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) shutdownOnEndOfInput(recorder, sink);
        handler.append(std::string_view(buf, size_t(n)));
        handler.processCompleteLines(onLine);
    }
}

}  // namespace orvo
