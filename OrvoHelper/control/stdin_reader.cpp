#include "control/stdin_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "control/shutdown.h"
#include "platform/log.h"

namespace orvo {
namespace {

constexpr size_t kReadSize = 64 * 1024;

}  // namespace

void runStdinReader(ScreenRecorder& recorder, StdoutSink& sink, InputBufferHandler& handler,
                    CommandQueue& commands) {
    nameCurrentThread("orvo.stdin");
    const Logger& log = recorderLog();
    auto onLine = [&](const std::string& line) {
        auto command = decodeCommand(line);
        if (!command) return;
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
