#pragma once
// Bounded FIFO of preallocated slots between one sample path and one encoder thread.
// The producer fills a free slot under the lock and never waits (unless it asks to); the
// consumer works on the front slot without the lock and releases it when done, so slot
// storage (audio scratch, frame references) is reused and the steady state does not allocate.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace orvo::media {

template <class T>
class SlotQueue {
public:
    explicit SlotQueue(size_t capacity) : slots_(capacity ? capacity : 1) {}

    // True while a push would find room. Lock-free; called on the sample path.
    bool hasRoom() const { return count_.load(std::memory_order_acquire) < slots_.size() && !closed_.load(); }

    // Fills the next free slot with `fill(T&) -> bool`; a false return leaves the queue as it was.
    // Without room returns false at once, or, with `wait`, waits for room (or close).
    template <class Fill>
    bool push(Fill&& fill, bool wait = false) {
        std::unique_lock lock(mutex_);
        if (wait) roomCv_.wait(lock, [&] { return closed_.load() || count_.load() < slots_.size(); });
        if (closed_.load() || count_.load() >= slots_.size()) return false;
        T& slot = slots_[(head_ + count_.load()) % slots_.size()];
        if (!fill(slot)) return false;
        count_.fetch_add(1, std::memory_order_release);
        lock.unlock();
        itemCv_.notify_one();
        return true;
    }

    // Consumer: waits for the front slot. Null once closed and drained, or aborted.
    T* front() {
        std::unique_lock lock(mutex_);
        itemCv_.wait(lock, [&] { return aborted_ || count_.load() > 0 || closed_.load(); });
        if (aborted_ || count_.load() == 0) return nullptr;
        return &slots_[head_];
    }

    // Consumer: the front slot is done and may be refilled.
    void pop() {
        {
            std::lock_guard lock(mutex_);
            head_ = (head_ + 1) % slots_.size();
            count_.fetch_sub(1, std::memory_order_release);
        }
        roomCv_.notify_all();
    }

    // No more pushes; the consumer drains what is queued.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        itemCv_.notify_all();
        roomCv_.notify_all();
    }

    // No more pushes; the consumer stops at once, leaving the rest.
    void abort() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            aborted_ = true;
        }
        itemCv_.notify_all();
        roomCv_.notify_all();
    }

    bool closed() const { return closed_.load(); }
    bool aborted() const {
        std::lock_guard lock(mutex_);
        return aborted_;
    }
    size_t capacity() const { return slots_.size(); }

    // Visits every slot, e.g. to drop references left behind by an abort. Consumer side only.
    template <class F>
    void forEachSlot(F&& f) {
        std::lock_guard lock(mutex_);
        for (auto& s : slots_) f(s);
    }

private:
    std::vector<T> slots_;
    mutable std::mutex mutex_;
    std::condition_variable itemCv_;
    std::condition_variable roomCv_;
    size_t head_ = 0;
    std::atomic<size_t> count_{0};
    std::atomic<bool> closed_{false};
    bool aborted_ = false;
};

}  // namespace orvo::media
