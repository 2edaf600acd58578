#pragma once
// Runs an operation against a time limit. The operation runs on the calling thread and gets a
// cancellation token; a sleeper thread cancels that token when the limit passes. Whichever
// finishes first decides: the operation's value or error, or the URL error "timed out". The
// sleeper is always woken and joined before the helper returns, and the operation is awaited
// (it must end soon after its token is cancelled).
#include <pthread.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "streaming/url_error.h"

namespace orvo {

// Cancellation shared between an operation and the sleeper that ends it.
class CancellationToken {
public:
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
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

// Blocks the caller for at most about `seconds` plus the time the operation takes to notice the
// cancellation. `seconds` must be finite and not negative (a bad value counts as 0).
template <class Operation>
auto withTimeout(double seconds, Operation&& operation) -> std::invoke_result_t<Operation, CancellationToken&> {
    using T = std::invoke_result_t<Operation, CancellationToken&>;
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    CancellationToken token;
    std::mutex m;
    std::condition_variable cv;
    bool operationDone = false;
    bool timedOut = false;
    std::thread sleeper([&] {
        pthread_setname_np(pthread_self(), "with.timeout");
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return operationDone; })) {
            timedOut = true;
            lock.unlock();
            token.cancel();
        }
    });
    auto finish = [&] {
        {
            std::lock_guard lock(m);
            operationDone = true;
        }
        cv.notify_all();
        sleeper.join();
        if (timedOut) throw urlError(URLErrorCode::timedOut);
    };
    try {
        if constexpr (std::is_void_v<T>) {
            operation(token);
            finish();
        } else {
            T value = operation(token);
            finish();
            return value;
        }
    } catch (...) {
        if (sleeper.joinable()) finish();  // a time-out that came first wins over the operation's error
        throw;
    }
}

}  // namespace orvo
