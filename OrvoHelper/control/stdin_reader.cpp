#include "control/stdin_reader.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "control/dispatcher.h"
#include "control/shutdown.h"
#include "platform/log.h"

namespace orvo {
namespace {

constexpr size_t kReadSize = 64 * 1024;

// Everything currently available: one blocking read, then whatever else is already queued.
// Empty means end of input.
std::string readChunk() {
    std::string chunk;
    char buf[kReadSize];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return chunk;
        chunk.append(buf, size_t(n));
        break;
    }
    int avail = 0;
    while (ioctl(0, FIONREAD, &avail) == 0 && avail > 0) {
        ssize_t n = ::read(0, buf, std::min(sizeof buf, size_t(avail)));
        if (n <= 0) break;
        chunk.append(buf, size_t(n));
    }
    return chunk;
}

void runCommandTask(std::shared_ptr<ScreenRecorder> recorder, Command command) {
    auto task = [recorder, command = std::move(command)] {
        pthread_setname_np(pthread_self(), "orvo.command");
        dispatchCommand(*recorder, command);
    };
    try {
        std::thread(task).detach();
    } catch (const std::system_error&) {
        task();  // no thread to be had: run it here rather than lose the command
    }
}

void readerLoop(std::shared_ptr<ScreenRecorder> recorder, std::shared_ptr<InputBufferHandler> handler) {
    pthread_setname_np(pthread_self(), "orvo.stdin");
    const Logger& log = recorderLog();
    auto onLine = [&](const std::string& line) {
        auto command = decodeCommand(line);
        if (!command) return;
        log.info("DEBUG: Successfully decoded command: " + command->cmd);
        if (command->cmd == "shutdown") shutdownOnCommand(*recorder);
        runCommandTask(recorder, std::move(*command));
    };
    for (;;) {
        std::string chunk = readChunk();
        if (chunk.empty()) shutdownOnEndOfInput(*recorder);
        if (!isValidUTF8(chunk)) continue;
        handler->append(chunk);
        handler->processCompleteLines(onLine);
    }
}

}  // namespace

void startStdinReader(std::shared_ptr<ScreenRecorder> recorder, std::shared_ptr<InputBufferHandler> handler) {
    std::thread(readerLoop, std::move(recorder), std::move(handler)).detach();
}

}  // namespace orvo
