#pragma once
// Bounded FIFO of preallocated slots between one sample path and one encoder thread.
// The producer fills a free slot under the lock and never waits (unless it asks to); the
// consumer works on the front slot without the lock and releases it when done, so slot
// storage (audio scratch, frame references) is reused and the steady state does not allocate.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <vector>

#include "orvo/thread_annotations.h"

namespace orvo::media {

template <class T>
class SlotQueue {
public:
    explicit SlotQueue(size_t capacity) : slots_(capacity ? capacity : 1) {}
    // Every slot a copy of `prototype`: storage made (and touched) up front, so memory does not
    // creep up as the ring first goes round.
    SlotQueue(size_t capacity, const T& prototype) : slots_(capacity ? capacity : 1, prototype) {}

    // True while a push would find room. Lock-free; called on the sample path.
    bool hasRoom() const { return count_.load(std::memory_order_acquire) < slots_.size() && !closed_.load(); }

    // Fills the next free slot with `fill(T&) -> bool`; a false return leaves the queue as it was.
    // Without room returns false at once, or, with `wait`, waits for room (or close).
    template <class Fill>
    bool push(Fill&& fill, bool wait = false) ORVO_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (wait)
                while (!closed_.load() && count_.load() >= slots_.size()) roomCv_.wait(mutex_);
            if (closed_.load() || count_.load() >= slots_.size()) return false;
            // The slot past the last filled one belongs to the producer until the count grows.
            T& slot = slots_[(head_ + count_.load()) % slots_.size()];
            if (!fill(slot)) return false;
            count_.fetch_add(1, std::memory_order_release);
        }
        itemCv_.notify_one();
        return true;
    }

    // Consumer: waits for the front slot. Null once closed and drained, or aborted.
    T* front() ORVO_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        while (!aborted_ && count_.load() == 0 && !closed_.load()) itemCv_.wait(mutex_);
        return frontLocked();
    }

    // Consumer: as front(), waiting at most `timeout`; `timedOut` tells an empty open queue
    // from the end.
    T* front(std::chrono::nanoseconds timeout, bool& timedOut) ORVO_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!aborted_ && count_.load() == 0 && !closed_.load())
            if (itemCv_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
        timedOut = !aborted_ && count_.load() == 0 && !closed_.load();
        return frontLocked();
    }

    // Consumer: the front slot is done and may be refilled.
    void pop() ORVO_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            head_ = (head_ + 1) % slots_.size();
            count_.fetch_sub(1, std::memory_order_release);
        }
        roomCv_.notify_all();
    }

    // No more pushes; the consumer drains what is queued.
    void close() ORVO_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            closed_ = true;
        }
        itemCv_.notify_all();
        roomCv_.notify_all();
    }

    // No more pushes; the consumer stops at once, leaving the rest.
    void abort() ORVO_EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            closed_ = true;
            aborted_ = true;
        }
        itemCv_.notify_all();
        roomCv_.notify_all();
    }

    bool closed() const { return closed_.load(); }
    bool aborted() const ORVO_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return aborted_;
    }
    size_t capacity() const { return slots_.size(); }

    // Visits every slot, e.g. to drop references left behind by an abort. Consumer side only.
    template <class F>
    void forEachSlot(F&& f) ORVO_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        for (auto& s : slots_) f(s);
    }

private:
    T* frontLocked() ORVO_REQUIRES(mutex_) {
        if (aborted_ || count_.load() == 0) return nullptr;
        return &slots_[head_];
    }

    // Slots are handed out by position, not guarded as a whole: the producer owns the ones past
    // the filled range while it holds the lock, the consumer the front one until pop().
    std::vector<T> slots_;
    mutable Mutex mutex_;
    std::condition_variable_any itemCv_;
    std::condition_variable_any roomCv_;
    size_t head_ ORVO_GUARDED_BY(mutex_) = 0;
    std::atomic<size_t> count_{0};
    std::atomic<bool> closed_{false};
    bool aborted_ ORVO_GUARDED_BY(mutex_) = false;
};

}  // namespace orvo::media
