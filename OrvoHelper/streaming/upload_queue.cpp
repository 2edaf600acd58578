/*
 * Queues uploads on an executor lane: addOperation() files each under a rising ticket and posts a
 * task with which run() later looks it up. The tasks share ownership of the state, so one that
 * starts after the queue is gone still finds the closing flag and returns.
 */
#include "streaming/upload_queue.h"

namespace orvo {

UploadQueue::UploadQueue(Executor& executor, size_t width)
    : state_(std::make_shared<State>()), lane_(executor, width, "hls.upload") {}

UploadQueue::~UploadQueue() {
    MutexLock lock(state_->mutex);
    state_->closing = true;
    for (auto& [ticket, op] : state_->unfinished) op->cancel();
    // A running operation uses its owner's completion: it must have returned before the owner goes.
    while (state_->running > 0) state_->changed.wait(state_->mutex);
}

void UploadQueue::addOperation(std::shared_ptr<SegmentUploadOperation> operation) {
    int64_t ticket;
    {
        MutexLock lock(state_->mutex);
        if (state_->closing) return;
        ticket = state_->nextTicket++;
        state_->unfinished.emplace(ticket, std::move(operation));
    }
    lane_.post([state = state_, ticket] { run(state, ticket); });
}

void UploadQueue::run(const std::shared_ptr<State>& state, int64_t ticket) {
    std::shared_ptr<SegmentUploadOperation> op;
    {
        MutexLock lock(state->mutex);
        auto it = state->unfinished.find(ticket);
        if (state->closing || it == state->unfinished.end()) return;
        op = it->second;
        // Counted under the same lock that checked the closing flag, so the destructor either
        // waits for this operation or keeps it from starting.
        ++state->running;
    }
    op->main();  // a cancelled operation returns at once
    {
        MutexLock lock(state->mutex);
        --state->running;
        state->unfinished.erase(ticket);
    }
    state->changed.notify_all();
}

bool UploadQueue::waitForOperationsAddedSoFar(std::optional<std::chrono::steady_clock::time_point> deadline) {
    MutexLock lock(state_->mutex);
    // Tickets rise and the map is sorted, so checking the lowest is enough: with a barrier of 5
    // the wait ends once no ticket from 0 to 4 remains.
    const int64_t barrier = state_->nextTicket;
    while (state_->pendingBefore(barrier)) {
        if (!deadline) {
            state_->changed.wait(state_->mutex);
        } else if (state_->changed.wait_until(state_->mutex, *deadline) == std::cv_status::timeout) {
            return !state_->pendingBefore(barrier);
        }
    }
    return true;
}

void UploadQueue::cancelAllOperations() {
    MutexLock lock(state_->mutex);
    // Cancelled operations stay listed until run() erases them, so waiters still see them as
    // pending.
    for (auto& [ticket, op] : state_->unfinished) op->cancel();
}

}  // namespace orvo
