#pragma once
// A bounded ring with its own lock. It holds at most capacity - 1 elements: one slot stays empty
// so that full and empty differ. A full ring refuses the new element and keeps the old ones.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orvo/thread_annotations.h"

namespace orvo {

template <class T>
class CircularBuffer {
public:
    explicit CircularBuffer(int64_t capacity) : capacity_(capacity > 1 ? capacity : 2), buffer_(size_t(capacity_)) {}

    // Any thread; holds the lock only to move the element in. False when full (x is dropped).
    bool enqueue(T x) {
        MutexLock guard(lock_);
        const int64_t next = (tail_ + 1) % capacity_;
        if (next == head_) return false;
        buffer_[size_t(tail_)] = std::move(x);
        tail_ = next;
        return true;
    }

    // Any thread. The oldest element, removed; none when empty.
    std::optional<T> dequeue() {
        MutexLock guard(lock_);
        if (head_ == tail_) return std::nullopt;
        std::optional<T> out = std::move(buffer_[size_t(head_)]);
        buffer_[size_t(head_)].reset();
        head_ = (head_ + 1) % capacity_;
        return out;
    }

    int64_t capacity() const { return capacity_; }

private:
    const int64_t capacity_;
    Mutex lock_;
    std::vector<std::optional<T>> buffer_ ORVO_GUARDED_BY(lock_);
    int64_t head_ ORVO_GUARDED_BY(lock_) = 0;
    int64_t tail_ ORVO_GUARDED_BY(lock_) = 0;
};

}  // namespace orvo
