#pragma once
// Small executor pieces: a repeating timer on its own thread, a cancellable background task,
// and waiting for a callback-style completion.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvo {

// Cancellation shared between a task and whoever may cancel it.
class CancellationToken {
public:
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        cv_.notify_all();
    }
    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // False when cancelled before or during the wait.
    bool sleepFor(std::chrono::duration<double> d) {
        std::unique_lock lock(mutex_);
        return !cv_.wait_for(lock, d, [this] { return cancelled_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

// Runs `body` on a detached, named thread; the token lets others end it at its next check.
inline std::shared_ptr<CancellationToken> startTask(const char* name,
                                                    std::function<void(CancellationToken&)> body) {
    auto token = std::make_shared<CancellationToken>();
    std::thread([token, name, body = std::move(body)] {
        pthread_setname_np(pthread_self(), name);
        body(*token);
    }).detach();
    return token;
}

// Fires first immediately, then every interval, on its own thread until cancelled.
class RepeatingTimer {
public:
    RepeatingTimer(const char* name, std::chrono::duration<double> interval, std::function<void()> handler)
        : token_(std::make_shared<CancellationToken>()) {
        auto token = token_;
        std::thread([token, name, interval, handler = std::move(handler)] {
            pthread_setname_np(pthread_self(), name);
            auto next = std::chrono::steady_clock::now();
            while (!token->isCancelled()) {
                handler();
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
                if (!token->sleepFor(next - std::chrono::steady_clock::now())) break;
            }
        }).detach();
    }
    ~RepeatingTimer() { cancel(); }
    void cancel() { token_->cancel(); }

private:
    std::shared_ptr<CancellationToken> token_;
};

// Calls `start` with a completion and waits for it; the completion may run on any thread.
template <typename T>
T awaitCompletion(const std::function<void(std::function<void(T)>)>& start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    return future.get();
}

}  // namespace orvo
