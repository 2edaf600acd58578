#pragma once
// The process's executor: a pool of named threads that grows whenever every thread is busy (a
// task that blocks on a camera, a network peer or a writer never keeps another task waiting)
// and shrinks when threads stay idle; lanes on the pool (width one: serial); timers; stoppable
// tasks; and one-shot completions. Every thread it starts is owned and joined by shutdown(): a task that
// outlived a caller's time limit is still one of the pool's threads.
//
// Ordering and bounds: post() starts tasks in the order posted; a Lane starts its tasks in that
// order, a few at a time (one at a time with width one). Options::maxThreads caps the pool (tasks past the cap wait their turn
// in order); the default is no cap, so blocking work can never fill it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"

namespace orvo {

using Duration = std::chrono::steady_clock::duration;

class Executor {
public:
    struct Options {
        std::string threadName = "orvo.task";  // pthread names stop at 15 characters
        size_t maxThreads = std::numeric_limits<size_t>::max();
        // A pool thread with nothing to do for this long ends.
        std::chrono::milliseconds idleTimeout{5000};
    };

    Executor();
    explicit Executor(Options options);
    // shutdown().
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Any thread; never waits for a task. Runs `task` on a pool thread, starting one when none is
    // idle; the thread carries `name` (if any) while it runs the task, so a stack dump reads like
    // the design. A task that throws is logged and forgotten. False when the task was dropped
    // (after shutdown).
    bool post(std::function<void()> task, const char* name = nullptr) ORVO_EXCLUDES(mutex_);

    // Requests stop (every stopToken() and every wait given it wakes), ends the timers, drops tasks
    // not yet started and joins every thread, waiting for running tasks to return. Called from a
    // thread that is not the pool's; idempotent.
    void shutdown() ORVO_EXCLUDES(mutex_);
    std::stop_token stopToken() const { return stop_.get_token(); }

    // Pool threads alive now, busy or idle (the one timer thread, once started, lives until
    // shutdown and is not counted).
    size_t threadCount() const ORVO_EXCLUDES(mutex_);

private:
    friend class Timer;
    struct TimerEntry;
    struct Scheduled {
        std::shared_ptr<TimerEntry> entry;
        uint64_t generation = 0;
    };

    void workerLoop() ORVO_EXCLUDES(mutex_);
    void reapRetired() ORVO_EXCLUDES(mutex_);
    void schedule(std::chrono::steady_clock::time_point at, Scheduled what) ORVO_EXCLUDES(mutex_);
    void fire(const Scheduled& what);
    void timerLoop() ORVO_EXCLUDES(mutex_);

    const Options options_;
    std::stop_source stop_;

    mutable Mutex mutex_;
    std::condition_variable_any workAvailable_;
    struct Job {
        std::function<void()> task;
        const char* name = nullptr;
    };
    std::deque<Job> queue_ ORVO_GUARDED_BY(mutex_);
    std::map<std::thread::id, std::thread> workers_ ORVO_GUARDED_BY(mutex_);
    std::vector<std::thread> retired_ ORVO_GUARDED_BY(mutex_);
    size_t idle_ ORVO_GUARDED_BY(mutex_) = 0;
    size_t starting_ ORVO_GUARDED_BY(mutex_) = 0;
    bool stopping_ ORVO_GUARDED_BY(mutex_) = false;

    std::condition_variable_any timersChanged_;
    std::multimap<std::chrono::steady_clock::time_point, Scheduled> timers_ ORVO_GUARDED_BY(mutex_);
    std::thread timerThread_ ORVO_GUARDED_BY(mutex_);
};

// Tasks started in the order posted, at most `width` at a time, on the executor: a serial queue that
// lets a few run side by side. However much is posted, it holds at most `width` pool threads.
class Lane {
public:
    // Runs carry `name` on their thread.
    Lane(Executor& executor, size_t width, const char* name = nullptr);
    // Any thread; never waits.
    void post(std::function<void()> task);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A one-shot or repeating job on the executor. Runs never overlap: the next one is scheduled
// when the previous one has returned.
class Timer {
public:
    enum class RunOn {
        pool,         // the handler runs as a pool task
        timerThread,  // for a tiny handler that must run even when no thread can be started
    };

    // Runs carry `name` on their thread.
    explicit Timer(Executor& executor, const char* name = nullptr);
    // cancel().
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Cancels what was scheduled (waiting for a run in progress), then runs `handler` after
    // `delay` and, with an interval, at every interval after that: fixed rate, so runs held up
    // by a slow one follow it at once. Any thread but the handler's.
    void start(Duration delay, std::optional<Duration> interval, std::function<void()> handler,
               RunOn runOn = RunOn::pool);
    // Flag, wake, join: once it returns no run is in progress and none will start. Called from the
    // handler itself it only flags; that run is the last.
    void cancel();

private:
    Executor& executor_;
    const char* name_;
    std::shared_ptr<Executor::TimerEntry> entry_;
};

// A task that can be asked to stop and waited for; from Executor::spawn.
class Task {
public:
    // Any thread; the body sees it on its stop token (so does an executor shutdown).
    void requestStop() { stop_.request_stop(); }
    // Waits until the body has returned. From the body itself it returns at once.
    void join() { joinFor(std::nullopt); }
    // False when the body is still running after `limit`.
    bool joinFor(std::optional<Duration> limit) ORVO_EXCLUDES(mutex_);
    bool isDone() const ORVO_EXCLUDES(mutex_);

    // spawn's: the body has returned (or will never run). Idempotent.
    void finish() ORVO_EXCLUDES(mutex_);
    void setRunner() ORVO_EXCLUDES(mutex_);
    std::stop_token stopToken() const { return stop_.get_token(); }

private:
    std::stop_source stop_;
    mutable Mutex mutex_;
    std::condition_variable_any finished_;
    bool done_ ORVO_GUARDED_BY(mutex_) = false;
    std::thread::id runner_ ORVO_GUARDED_BY(mutex_);
};

// Runs `body` as a pool task; its stop token fires on requestStop() or executor shutdown.
std::shared_ptr<Task> spawn(Executor& executor, std::function<void(std::stop_token)> body, const char* name = nullptr);

// Runs `work` on the pool and waits at most `limit` for it (none: as long as it takes). False on
// time-out: the work goes on, on its pool thread, and shutdown joins it like any other.
bool runWithin(Executor& executor, std::optional<Duration> limit, std::function<void(std::stop_token)> work,
               const char* name = nullptr);

// A value delivered once by a callback on any thread and awaited by another.
template <typename T>
class Completion {
public:
    Completion() : state_(std::make_shared<State>()) {}

    // A callable that delivers the value; copyable and safe to call after the waiter left.
    // Only the first delivery counts.
    std::function<void(T)> setter() const {
        return [state = state_](T value) {
            MutexLock lock(state->mutex);
            if (state->value) return;
            state->value.emplace(std::move(value));
            state->cv.notify_all();
        };
    }

    // The value, or nothing when `stop` fires first or `limit` passes.
    std::optional<T> wait(std::stop_token stop = {}, std::optional<Duration> limit = std::nullopt) const {
        MutexLock lock(state_->mutex);
        // The predicate runs with the lock held, inside the wait.
        auto ready = [this] { return state_->value.has_value(); };
        if (limit)
            state_->cv.wait_for(state_->mutex, stop, *limit, ready);
        else
            state_->cv.wait(state_->mutex, stop, ready);
        return state_->value;
    }

private:
    struct State {
        Mutex mutex;
        std::condition_variable_any cv;
        std::optional<T> value;  // under mutex (the wait's predicate reads it inside the wait)
    };
    std::shared_ptr<State> state_;
};

// Names the calling thread (at most 15 characters are kept).
void nameCurrentThread(const std::string& name);

}  // namespace orvo
