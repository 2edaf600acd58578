#include "streaming/upload_queue.h"

#include <pthread.h>

#include <algorithm>

namespace orvo {

UploadQueue::UploadQueue(int maxConcurrent) : maxConcurrent_(std::max(1, maxConcurrent)) {}

UploadQueue::~UploadQueue() {
    cancelAllOperations();
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_) w.join();
}

void UploadQueue::addOperation(std::shared_ptr<SegmentUploadOperation> operation) {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    const int64_t ticket = nextTicket_++;
    unfinished_.insert(ticket);
    waiting_.emplace_back(ticket, std::move(operation));
    if (int(waiting_.size()) > idleWorkers_ && int(workers_.size()) < maxConcurrent_) {
        workers_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "hls.upload");
            work();
        });
    }
    changed_.notify_all();
}

void UploadQueue::waitForOperationsAddedSoFar() {
    std::unique_lock lock(mutex_);
    const int64_t barrier = nextTicket_;
    changed_.wait(lock, [&] { return unfinished_.empty() || *unfinished_.begin() >= barrier; });
}

void UploadQueue::cancelAllOperations() {
    std::lock_guard lock(mutex_);
    for (auto& [ticket, op] : waiting_) op->cancel();
    for (auto& op : running_) op->cancel();
}

void UploadQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        changed_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
        --idleWorkers_;
        if (waiting_.empty()) return;  // closing with nothing left
        auto [ticket, op] = std::move(waiting_.front());
        waiting_.pop_front();
        running_.push_back(op);
        lock.unlock();
        op->main();  // a cancelled operation returns at once
        lock.lock();
        std::erase(running_, op);
        unfinished_.erase(ticket);
        changed_.notify_all();
    }
}

}  // namespace orvo
