#include "platform/worker_thread.h"

#include <pthread.h>

#include "platform/thread_priority.h"

namespace orvo {

WorkerThread::~WorkerThread() { stop(); }

void WorkerThread::start(const char* name, std::function<void()> body, int niceIncrement) {
    if (thread_.joinable()) return;
    {
        MutexLock lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([name, body = std::move(body), niceIncrement] {
        pthread_setname_np(pthread_self(), name);
        if (niceIncrement > 0) lowerCurrentThreadPriority(niceIncrement);
        body();
    });
}

void WorkerThread::stop() {
    if (!thread_.joinable()) return;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WorkerThread::wake() {
    // Taken and let go so that a body between its check and its wait is already waiting.
    { MutexLock lock(mutex_); }
    wake_.notify_all();
}

bool WorkerThread::wait(const std::function<bool()>& ready, std::optional<Clock::time_point> until) {
    MutexLock lock(mutex_);
    while (!stopping_ && !ready()) {
        if (!until) {
            wake_.wait(mutex_);
        } else if (wake_.wait_until(mutex_, *until) == std::cv_status::timeout) {
            break;
        }
    }
    return !stopping_;
}

}  // namespace orvo
