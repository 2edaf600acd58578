#pragma once
// Where decoded commands go to run. Commands that change the recording (start, stop, pause,
// resume, the toggles and switches) run one at a time in the order the parent wrote them, so a
// "stop" written right after a "start" stops that recording and the last toggle written is the
// one that holds. Lists, thumbnails, highlights and the rest run side by side, a few at a time,
// each once the parent has read enough of what came before.
//
// Bounds: at most kConcurrent + 1 executor threads run commands whatever the parent sends, and
// commands waiting to start are limited in number and size; past either limit submit() waits,
// which stops the reader and lets the pipe push back on the parent.
#include <cstddef>
#include <memory>

#include "control/command.h"
#include "control/stdout_sink.h"
#include "orvo/thread_annotations.h"
#include "platform/executor.h"
#include "recorder/screen_recorder.h"

namespace orvo {

class CommandQueue {
public:
    static constexpr size_t kConcurrent = 4;
    static constexpr size_t kMaxWaiting = 256;
    static constexpr size_t kMaxWaitingBytes = 16 * 1024 * 1024;

    // Lives as long as the executor runs its tasks (for the helper: the process).
    CommandQueue(std::shared_ptr<ScreenRecorder> recorder, StdoutSink& sink);
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // The reader's thread: queues the command (`lineBytes` long on the wire) on its lane; blocks
    // while too much waits to start.
    void submit(Command command, size_t lineBytes) ORVO_EXCLUDES(mutex_);

    // Whether the command changes the recording and so keeps its place in line.
    static bool changesRecording(const std::string& cmd);

private:
    // A command's task, as it begins: it no longer waits.
    void started(size_t lineBytes) ORVO_EXCLUDES(mutex_);

    const std::shared_ptr<ScreenRecorder> recorder_;
    StdoutSink& sink_;
    Lane ordered_;  // one at a time
    Lane concurrent_;

    Mutex mutex_;
    std::condition_variable_any changed_;
    size_t waiting_ ORVO_GUARDED_BY(mutex_) = 0;
    size_t waitingBytes_ ORVO_GUARDED_BY(mutex_) = 0;
};

}  // namespace orvo
