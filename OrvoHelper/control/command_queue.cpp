#include "control/command_queue.h"

#include <array>
#include <string_view>

#include "control/dispatcher.h"

namespace orvo {

CommandQueue::CommandQueue(std::shared_ptr<ScreenRecorder> recorder, StdoutSink& sink)
    : recorder_(std::move(recorder)),
      sink_(sink),
      ordered_(recorder_->executor(), 1, "orvo.command"),
      concurrent_(recorder_->executor(), kConcurrent, "orvo.command") {}

bool CommandQueue::changesRecording(const std::string& cmd) {
    static constexpr std::array<std::string_view, 9> kOrdered = {
        "start", "stop", "pause", "resume", "toggle-mic", "switch-mic", "toggle-camera", "switch-camera",
        "toggle-system-audio"};
    for (std::string_view name : kOrdered)
        if (cmd == name) return true;
    return false;
}

void CommandQueue::submit(Command command, size_t lineBytes) {
    {
        MutexLock lock(mutex_);
        // One command always gets in, however long, so that a long line cannot stall the reader.
        while (waiting_ > 0 && (waiting_ >= kMaxWaiting || waitingBytes_ + lineBytes > kMaxWaitingBytes))
            changed_.wait(mutex_);
        ++waiting_;
        waitingBytes_ += lineBytes;
    }
    if (changesRecording(command.cmd)) {
        ordered_.post([this, lineBytes, command = std::move(command)] {
            started(lineBytes);
            dispatchCommand(*recorder_, command);
        });
    } else {
        concurrent_.post([this, lineBytes, command = std::move(command)] {
            started(lineBytes);
            // Their answers can be large: none is started while the parent leaves much unread.
            sink_.waitForRoom();
            dispatchCommand(*recorder_, command);
        });
    }
}

void CommandQueue::started(size_t lineBytes) {
    MutexLock lock(mutex_);
    --waiting_;
    waitingBytes_ -= lineBytes;
    changed_.notify_all();
}

}  // namespace orvo
