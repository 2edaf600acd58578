#pragma once
// The outputs a capture stream delivers to, the same for every backend: held weakly, each for
// one sample kind, added at any time (also while samples flow). Closing them ends delivery at
// once, also for the rest of a delivery in progress.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/capture_service.h"

namespace orvo {

class CaptureOutputs {
public:
    static constexpr size_t kMaxPerKind = 8;

    // The live outputs of one kind, held strongly for one delivery.
    class Targets {
    public:
        bool empty() const { return count_ == 0; }
        // Hands `sample` to each output in the order they were added; stops once the outputs
        // are closed. Capture thread.
        void deliver(const SampleBuffer& sample, SampleKind kind);

    private:
        friend class CaptureOutputs;
        explicit Targets(const CaptureOutputs& owner) : owner_(owner) {}
        const CaptureOutputs& owner_;
        std::array<std::shared_ptr<StreamOutputReceiver>, kMaxPerKind> outputs_;
        size_t count_ = 0;
    };

    // Any thread; may block briefly. False when `kind` already has kMaxPerKind live outputs.
    bool add(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind);
    // Any thread: whether an output of `kind` was ever added (alive now or not), which is what
    // the stream was asked to capture.
    bool has(SampleKind kind) const;
    // Any thread; never blocks. After close() nothing is delivered until reopen().
    void close() { closed_.store(true, std::memory_order_release); }
    void reopen() { closed_.store(false, std::memory_order_release); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Capture thread: the live outputs of `kind`, none once closed. Never allocates; the lock is
    // held only while they are collected, never while they run, so an output may add others.
    Targets collect(SampleKind kind) const;
    void deliver(const SampleBuffer& sample, SampleKind kind) const { collect(kind).deliver(sample, kind); }

private:
    struct Entry {
        std::weak_ptr<StreamOutputReceiver> output;
        SampleKind kind;
    };
    mutable Mutex mutex_;
    std::vector<Entry> entries_ ORVO_GUARDED_BY(mutex_);   // released outputs are pruned on add
    std::vector<SampleKind> kinds_ ORVO_GUARDED_BY(mutex_);  // every kind ever added
    std::atomic<bool> closed_{false};
};

}  // namespace orvo
