#pragma once
// Runs segment uploads in the order they were added, at most `width` at once, as a lane of the
// process executor (no threads of its own).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "orvo/thread_annotations.h"
#include "platform/executor.h"
#include "streaming/segment_upload_operation.h"

namespace orvo {

class UploadQueue {
public:
    UploadQueue(Executor& executor, size_t width = 3);
    // Cancels what is queued or running and waits for the running ones to return (they end
    // within a poll interval of the cancellation). Operations the lane has not started never run.
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // Any thread; returns at once.
    void addOperation(std::shared_ptr<SegmentUploadOperation> operation);
    // Blocks until every operation added before the call has ended (successfully or not), or
    // until `deadline`; false when some were still unfinished then.
    bool waitForOperationsAddedSoFar(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Cancels queued and running operations; they end soon. Any thread; never blocks.
    void cancelAllOperations();

private:
    struct State {
        Mutex mutex;
        std::condition_variable_any changed;
        // Waiting and running operations by ticket, in the order added.
        std::map<int64_t, std::shared_ptr<SegmentUploadOperation>> unfinished ORVO_GUARDED_BY(mutex);
        int64_t nextTicket ORVO_GUARDED_BY(mutex) = 0;
        int running ORVO_GUARDED_BY(mutex) = 0;
        bool closing ORVO_GUARDED_BY(mutex) = false;
        // Whether an operation added before `barrier` has not finished yet.
        bool pendingBefore(int64_t barrier) const ORVO_REQUIRES(mutex) {
            return !unfinished.empty() && unfinished.begin()->first < barrier;
        }
    };
    static void run(const std::shared_ptr<State>& state, int64_t ticket);

    std::shared_ptr<State> state_;
    Lane lane_;
};

}  // namespace orvo
