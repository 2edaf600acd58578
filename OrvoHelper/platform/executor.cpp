#include "platform/executor.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <system_error>

#include "platform/log.h"

namespace orvo {
namespace {

using Clock = std::chrono::steady_clock;

void runLogged(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        recorderLog().error(std::string("Task ended with an exception: ") + e.what());
    } catch (...) {
        recorderLog().error("Task ended with an exception");
    }
}

}  // namespace

void nameCurrentThread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// What a Timer and the runs it schedules share. Lock order: an entry's mutex before the
// executor's.
struct Executor::TimerEntry {
    Mutex mutex;
    std::condition_variable_any idle;
    // Bumped by start and cancel: a schedule or a run of an older generation does nothing.
    uint64_t generation ORVO_GUARDED_BY(mutex) = 0;
    bool running ORVO_GUARDED_BY(mutex) = false;
    std::thread::id runner ORVO_GUARDED_BY(mutex);
    std::function<void()> handler ORVO_GUARDED_BY(mutex);
    std::optional<Duration> interval ORVO_GUARDED_BY(mutex);
    Clock::time_point due ORVO_GUARDED_BY(mutex);
    Timer::RunOn runOn ORVO_GUARDED_BY(mutex) = Timer::RunOn::pool;
    const char* name ORVO_GUARDED_BY(mutex) = nullptr;
};

Executor::Executor() : Executor(Options{}) {}

Executor::Executor(Options options) : options_(std::move(options)) {}

Executor::~Executor() { shutdown(); }

bool Executor::post(std::function<void()> task, const char* name) {
    reapRetired();
    bool runHere = false;
    {
        MutexLock lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(Job{std::move(task), name});
        if (queue_.size() <= idle_ + starting_) {
            workAvailable_.notify_one();
        } else if (workers_.size() < options_.maxThreads) {
            try {
                std::thread t([this] { workerLoop(); });
                std::thread::id id = t.get_id();
                workers_.emplace(id, std::move(t));
                ++starting_;
            } catch (const std::system_error& e) {
                recorderLog().error(std::string("Could not start a task thread: ") + e.what());
                // With no thread at all nothing would ever run it: run it here instead.
                if (workers_.empty()) {
                    task = std::move(queue_.back().task);
                    queue_.pop_back();
                    runHere = true;
                }
            }
        }
    }
    if (runHere) runLogged(task);
    return true;
}

void Executor::workerLoop() {
    nameCurrentThread(options_.threadName);
    MutexLock lock(mutex_);
    --starting_;
    for (;;) {
        while (queue_.empty() && !stopping_) {
            ++idle_;
            auto status = workAvailable_.wait_for(mutex_, options_.idleTimeout);
            --idle_;
            if (status == std::cv_status::timeout && queue_.empty() && !stopping_) {
                // Idle too long: hand our own handle to the next post() or shutdown() to join.
                auto self = workers_.find(std::this_thread::get_id());
                retired_.push_back(std::move(self->second));
                workers_.erase(self);
                return;
            }
        }
        if (queue_.empty()) return;  // stopping; shutdown() joins us
        Job job = std::move(queue_.front());
        queue_.pop_front();
        mutex_.unlock();
        if (job.name) nameCurrentThread(job.name);
        runLogged(job.task);
        job.task = nullptr;  // captured state goes on this thread, outside the lock
        if (job.name) nameCurrentThread(options_.threadName);
        mutex_.lock();
    }
}

void Executor::reapRetired() {
    std::vector<std::thread> done;
    {
        MutexLock lock(mutex_);
        done.swap(retired_);
    }
    for (auto& t : done) t.join();
}

void Executor::shutdown() {
    std::deque<Job> dropped;
    std::multimap<Clock::time_point, Scheduled> droppedTimers;
    std::map<std::thread::id, std::thread> workers;
    std::thread timerThread;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        droppedTimers.swap(timers_);
        workers.swap(workers_);
        timerThread = std::move(timerThread_);
    }
    stop_.request_stop();
    workAvailable_.notify_all();
    timersChanged_.notify_all();
    dropped.clear();  // outside the lock: a dropped run may tell its owner it will never happen
    droppedTimers.clear();
    if (timerThread.joinable()) timerThread.join();
    for (auto& [id, t] : workers) t.join();
    reapRetired();
}

size_t Executor::threadCount() const {
    MutexLock lock(mutex_);
    return workers_.size();
}

void Executor::schedule(Clock::time_point at, Scheduled what) {
    MutexLock lock(mutex_);
    if (stopping_) return;
    if (!timerThread_.joinable()) timerThread_ = std::thread([this] { timerLoop(); });
    timers_.emplace(at, std::move(what));
    timersChanged_.notify_all();
}

void Executor::timerLoop() {
    nameCurrentThread("orvo.timers");
    MutexLock lock(mutex_);
    while (!stopping_) {
        if (timers_.empty()) {
            timersChanged_.wait(mutex_);
            continue;
        }
        auto first = timers_.begin();
        if (first->first > Clock::now()) {
            // A copy: the wait reads its deadline again on waking, after the lock was let go and
            // the entry may have been erased (a shutdown frees them all).
            const Clock::time_point deadline = first->first;
            timersChanged_.wait_until(mutex_, deadline);
            continue;
        }
        Scheduled due = std::move(first->second);
        timers_.erase(first);
        mutex_.unlock();
        fire(due);
        mutex_.lock();
    }
}

namespace {

// Held by a posted run: when the run is dropped unrun (shutdown), its timer is told so that a
// cancel waiting for it returns.
struct RunGuard {
    std::function<void()> onDrop;
    std::atomic<bool> ran{false};
    ~RunGuard() {
        if (!ran && onDrop) onDrop();
    }
};

}  // namespace

void Executor::fire(const Scheduled& what) {
    std::shared_ptr<TimerEntry> entry = what.entry;
    std::function<void()> handler;
    Timer::RunOn runOn;
    const char* name;
    {
        MutexLock lock(entry->mutex);
        if (entry->generation != what.generation) return;
        entry->running = true;
        handler = entry->handler;
        runOn = entry->runOn;
        name = entry->name;
    }
    uint64_t generation = what.generation;
    auto finishRun = [this, entry, generation](bool reschedule) {
        MutexLock lock(entry->mutex);
        entry->running = false;
        entry->runner = {};
        if (reschedule && entry->generation == generation && entry->interval) {
            // Fixed rate: a late run is followed at once by the ones it held up.
            Clock::time_point next = entry->due + *entry->interval;
            entry->due = next;
            schedule(next, Scheduled{entry, generation});
        }
        entry->idle.notify_all();
    };
    auto guard = std::make_shared<RunGuard>();
    guard->onDrop = [finishRun] { finishRun(false); };
    auto run = [entry, generation, handler = std::move(handler), finishRun, guard] {
        guard->ran = true;
        bool current;
        {
            MutexLock lock(entry->mutex);
            current = entry->generation == generation;
            if (current) entry->runner = std::this_thread::get_id();
        }
        if (current) runLogged(handler);
        finishRun(current);
    };
    // A run that post() drops is reported by its guard once the last copy of it goes.
    if (runOn == Timer::RunOn::timerThread)
        run();
    else
        post(run, name);
}

Timer::Timer(Executor& executor, const char* name)
    : executor_(executor), name_(name), entry_(std::make_shared<Executor::TimerEntry>()) {}

Timer::~Timer() { cancel(); }

void Timer::start(Duration delay, std::optional<Duration> interval, std::function<void()> handler, RunOn runOn) {
    cancel();
    Executor::Scheduled what;
    Clock::time_point due = Clock::now() + delay;
    {
        MutexLock lock(entry_->mutex);
        what.generation = ++entry_->generation;
        what.entry = entry_;
        entry_->handler = std::move(handler);
        entry_->interval = interval;
        entry_->due = due;
        entry_->runOn = runOn;
        entry_->name = name_;
    }
    executor_.schedule(due, std::move(what));
}

void Timer::cancel() {
    MutexLock lock(entry_->mutex);
    ++entry_->generation;
    while (entry_->running && entry_->runner != std::this_thread::get_id()) entry_->idle.wait(entry_->mutex);
}

struct Lane::State {
    State(Executor& e, size_t w, const char* n) : executor(e), width(w ? w : 1), name(n) {}
    Executor& executor;
    const size_t width;
    const char* const name;
    Mutex mutex;
    std::deque<std::function<void()>> queue ORVO_GUARDED_BY(mutex);
    size_t runners ORVO_GUARDED_BY(mutex) = 0;

    // One runner: takes tasks in order until none is left.
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                MutexLock lock(mutex);
                if (queue.empty()) {
                    --runners;
                    return;
                }
                task = std::move(queue.front());
                queue.pop_front();
            }
            runLogged(task);
        }
    }
};

Lane::Lane(Executor& executor, size_t width, const char* name)
    : state_(std::make_shared<State>(executor, width, name)) {}

void Lane::post(std::function<void()> task) {
    {
        MutexLock lock(state_->mutex);
        state_->queue.push_back(std::move(task));
        if (state_->runners >= state_->width) return;
        ++state_->runners;
    }
    if (!state_->executor.post([state = state_] { state->drain(); }, state_->name)) {
        std::deque<std::function<void()>> dropped;
        {
            MutexLock lock(state_->mutex);
            --state_->runners;
            dropped.swap(state_->queue);
        }
    }
}

void Task::setRunner() {
    MutexLock lock(mutex_);
    runner_ = std::this_thread::get_id();
}

void Task::finish() {
    MutexLock lock(mutex_);
    done_ = true;
    finished_.notify_all();
}

bool Task::isDone() const {
    MutexLock lock(mutex_);
    return done_;
}

bool Task::joinFor(std::optional<Duration> limit) {
    MutexLock lock(mutex_);
    if (runner_ == std::this_thread::get_id()) return done_;
    if (!limit) {
        while (!done_) finished_.wait(mutex_);
        return true;
    }
    Clock::time_point deadline = Clock::now() + *limit;
    while (!done_ && Clock::now() < deadline) finished_.wait_until(mutex_, deadline);
    return done_;
}

std::shared_ptr<Task> spawn(Executor& executor, std::function<void(std::stop_token)> body, const char* name) {
    auto task = std::make_shared<Task>();
    auto guard = std::make_shared<RunGuard>();
    guard->onDrop = [task] { task->finish(); };
    std::stop_token shutdown = executor.stopToken();
    executor.post([task, guard, shutdown, body = std::move(body)] {
        guard->ran = true;
        task->setRunner();
        {
            std::stop_callback onShutdown(shutdown, [task] { task->requestStop(); });
            runLogged([&] { body(task->stopToken()); });
        }
        task->finish();
    }, name);
    return task;
}

bool runWithin(Executor& executor, std::optional<Duration> limit, std::function<void(std::stop_token)> work,
               const char* name) {
    return spawn(executor, std::move(work), name)->joinFor(limit);
}

}  // namespace orvo
