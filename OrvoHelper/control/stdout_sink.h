#pragma once
// Standard output as the recorder's response sink. Callers only encode and queue; one writer
// thread, "orvo.stdout", writes the queue in order (and the log lines handed to it), so a parent
// that stops reading holds up that thread and nothing else.
//
// Memory stays bounded when the parent stops reading: past kLevelDropBytes queued, "level"
// reports are dropped (they are superseded ten times a second; a count is logged when the queue
// drains); every other response is kept. Commands with large answers (lists, thumbnails) wait
// for room below kInputHoldBytes before they start; the standard-input reader waits only past
// kReaderHoldBytes, which takes a flood of commands: a "stop" is read and the file finished
// while the parent is not reading.
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>

#include "orvo/thread_annotations.h"
#include "platform/executor.h"
#include "protocol/response_sink.h"

namespace orvo {

class StdoutSink final : public ResponseSink {
public:
    static constexpr size_t kLevelDropBytes = 256 * 1024;
    static constexpr size_t kInputHoldBytes = 1024 * 1024;
    static constexpr size_t kReaderHoldBytes = 8 * 1024 * 1024;

    // Starts the writer thread on `fd`.
    explicit StdoutSink(int fd = STDOUT_FILENO);
    // Flag, wake, join; what is still queued is dropped.
    ~StdoutSink() override;
    StdoutSink(const StdoutSink&) = delete;
    StdoutSink& operator=(const StdoutSink&) = delete;

    void send(const Response& response) override ORVO_EXCLUDES(mutex_);
    void printLine(std::string_view line) override ORVO_EXCLUDES(mutex_);
    void logLater(const Logger& log, LogLevel level, std::string_view text) override ORVO_EXCLUDES(mutex_);

    // For the exits: waits until everything queued so far is written, at most `limit`. False on
    // time-out. Any thread but the writer's.
    bool flush(Duration limit) ORVO_EXCLUDES(mutex_);
    // Blocks while `limit` bytes or more wait for the parent (returns at once once writing has
    // failed: the parent is gone). Any thread but the writer's.
    void waitForRoom(size_t limit = kInputHoldBytes) ORVO_EXCLUDES(mutex_);

private:
    struct Entry {
        bool toLog = false;
        std::string text;
        const Logger* logger = nullptr;
        LogLevel level = LogLevel::info;
    };

    void push(Entry entry) ORVO_REQUIRES(mutex_);
    void writerLoop() ORVO_EXCLUDES(mutex_);
    bool writeAll(const std::string& bytes);

    const int fd_;
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Entry> queue_ ORVO_GUARDED_BY(mutex_);
    std::string pendingPlain_ ORVO_GUARDED_BY(mutex_);
    size_t queuedBytes_ ORVO_GUARDED_BY(mutex_) = 0;  // of queue_ plus the batch being written
    bool writing_ ORVO_GUARDED_BY(mutex_) = false;
    bool broken_ ORVO_GUARDED_BY(mutex_) = false;
    bool stopping_ ORVO_GUARDED_BY(mutex_) = false;
    int64_t droppedLevels_ ORVO_GUARDED_BY(mutex_) = 0;
    std::thread writer_;
};

}  // namespace orvo
