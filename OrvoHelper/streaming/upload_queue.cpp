#include "streaming/upload_queue.h"

#include <pthread.h>

#include <algorithm>

namespace orvo {

UploadQueue::UploadQueue(int maxConcurrent) : maxConcurrent_(std::max(1, maxConcurrent)) {}

UploadQueue::~UploadQueue() {
    cancelAllOperations();
    std::vector<std::thread> workers;
    {
        MutexLock lock(mutex_);
        closing_ = true;
        workers.swap(workers_);  // no worker is added once closing
    }
    changed_.notify_all();
    for (auto& w : workers) w.join();
}

void UploadQueue::addOperation(std::shared_ptr<SegmentUploadOperation> operation) {
    MutexLock lock(mutex_);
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
    MutexLock lock(mutex_);
    const int64_t barrier = nextTicket_;
    while (!unfinished_.empty() && *unfinished_.begin() < barrier) changed_.wait(mutex_);
}

void UploadQueue::cancelAllOperations() {
    MutexLock lock(mutex_);
    for (auto& [ticket, op] : waiting_) op->cancel();
    for (auto& op : running_) op->cancel();
}

void UploadQueue::work() {
    for (;;) {
        int64_t ticket;
        std::shared_ptr<SegmentUploadOperation> op;
        {
            MutexLock lock(mutex_);
            ++idleWorkers_;
            while (!closing_ && waiting_.empty()) changed_.wait(mutex_);
            --idleWorkers_;
            if (waiting_.empty()) return;  // closing with nothing left
            ticket = waiting_.front().first;
            op = std::move(waiting_.front().second);
            waiting_.pop_front();
            running_.push_back(op);
        }
        op->main();  // a cancelled operation returns at once
        {
            MutexLock lock(mutex_);
            std::erase(running_, op);
            unfinished_.erase(ticket);
        }
        changed_.notify_all();
    }
}

}  // namespace orvo
