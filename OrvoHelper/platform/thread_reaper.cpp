#include "platform/thread_reaper.h"

#include <pthread.h>

#include <deque>

#include "orvo/thread_annotations.h"

namespace orvo {
namespace {

// One reaper thread at a time, and only while there is something to join: it ends when its list
// is empty, and the next hand-over joins it (it has ended by then, or is about to) before starting
// the next one. So an idle process has no reaper thread.
class Reaper {
public:
    void adopt(std::thread t) {
        std::thread previous;
        {
            MutexLock lock(mutex_);
            pending_.push_back(std::move(t));
            if (running_) return;
            running_ = true;
            previous = std::move(thread_);
            thread_ = std::thread([this] { run(); });
        }
        if (previous.joinable()) previous.join();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "orvo.reaper");
        for (;;) {
            std::thread t;
            {
                MutexLock lock(mutex_);
                if (pending_.empty()) {
                    running_ = false;
                    return;
                }
                t = std::move(pending_.front());
                pending_.pop_front();
            }
            t.join();
        }
    }

    Mutex mutex_;
    std::deque<std::thread> pending_ ORVO_GUARDED_BY(mutex_);
    bool running_ ORVO_GUARDED_BY(mutex_) = false;
    std::thread thread_ ORVO_GUARDED_BY(mutex_);
};

// Lives as long as the process: at exit a thread still running ends with it, as before.
Reaper& reaper() {
    static Reaper* r = new Reaper;
    return *r;
}

}  // namespace

void joinLater(std::thread thread) {
    if (thread.joinable()) reaper().adopt(std::move(thread));
}

}  // namespace orvo
