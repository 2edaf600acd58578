#pragma once
// One named thread with the stop every owner of a loop needs: flag, wake, join. The body waits
// through wait(), which wake() and stop() end early, or on a wait of its owner's (a queue, an
// event loop) that the owner ends before stop(); its owner holds the WorkerThread as a member
// and so owns and joins the thread. Conditions the body waits for in wait() are the owner's
// atomics, set before wake().
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "orvo/thread_annotations.h"

namespace orvo {

class WorkerThread {
public:
    using Clock = std::chrono::steady_clock;

    WorkerThread() = default;
    // stop().
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts `body` on a thread named `name` (15 characters at most); once until stop(). Any
    // thread but the worker's. `niceIncrement` > 0: the thread (and the threads it starts)
    // yields the CPU to normal threads by that many steps (lowerCurrentThreadPriority).
    void start(const char* name, std::function<void()> body, int niceIncrement = 0) ORVO_EXCLUDES(mutex_);
    // Any thread but the worker's: sets the flag, wakes the body and joins it. Idempotent; a
    // stopped worker may be started again.
    void stop() ORVO_EXCLUDES(mutex_);
    bool started() const { return thread_.joinable(); }

    // Any thread; never blocks beyond the short lock: the body's wait checks its condition again.
    void wake() ORVO_EXCLUDES(mutex_);
    // The body: returns once `ready()` holds (checked under the lock, so a wake() after the
    // condition changed is never missed), `until` has passed, or stop() was called. False when
    // stopping.
    bool wait(const std::function<bool()>& ready, std::optional<Clock::time_point> until = std::nullopt)
        ORVO_EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::condition_variable_any wake_;
    bool stopping_ ORVO_GUARDED_BY(mutex_) = false;
    // Started and joined only by the owner's thread (start/stop), never by the worker.
    std::thread thread_;
};

}  // namespace orvo
