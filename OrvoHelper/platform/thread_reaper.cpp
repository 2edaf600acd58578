#include "platform/thread_reaper.h"

#include <pthread.h>

#include <deque>
#include <mutex>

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
            std::lock_guard lock(mutex_);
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
        std::unique_lock lock(mutex_);
        while (!pending_.empty()) {
            std::thread t = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            t.join();
            lock.lock();
        }
        running_ = false;
    }

    std::mutex mutex_;
    std::deque<std::thread> pending_;
    bool running_ = false;
    std::thread thread_;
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
