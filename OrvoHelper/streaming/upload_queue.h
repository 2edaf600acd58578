#pragma once
// Runs segment uploads at most `maxConcurrent` at once, in the order they were added, on worker
// threads it owns (created as needed, joined on destruction).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"
#include "streaming/segment_upload_operation.h"

namespace orvo {

class UploadQueue {
public:
    explicit UploadQueue(int maxConcurrent = 3);
    // Cancels what is queued or running and joins the workers.
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // Any thread; returns at once.
    void addOperation(std::shared_ptr<SegmentUploadOperation> operation);
    // Blocks until every operation added before the call has ended (successfully or not).
    void waitForOperationsAddedSoFar();
    // Cancels queued and running operations; they end soon. Any thread; never blocks.
    void cancelAllOperations();

private:
    void work();

    const int maxConcurrent_;
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::pair<int64_t, std::shared_ptr<SegmentUploadOperation>>> waiting_ ORVO_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<SegmentUploadOperation>> running_ ORVO_GUARDED_BY(mutex_);
    std::set<int64_t> unfinished_ ORVO_GUARDED_BY(mutex_);  // tickets of waiting and running operations
    int64_t nextTicket_ ORVO_GUARDED_BY(mutex_) = 0;
    int idleWorkers_ ORVO_GUARDED_BY(mutex_) = 0;
    bool closing_ ORVO_GUARDED_BY(mutex_) = false;
    std::vector<std::thread> workers_ ORVO_GUARDED_BY(mutex_);  // joined by the destructor alone
};

}  // namespace orvo
