#include "platform/capture_outputs.h"

#include <algorithm>

namespace orvo {

bool CaptureOutputs::add(const std::shared_ptr<StreamOutputReceiver>& output, SampleKind kind) {
    MutexLock lock(mutex_);
    std::erase_if(entries_, [](const Entry& e) { return e.output.expired(); });
    if (std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.kind == kind; }) >=
        std::ptrdiff_t(kMaxPerKind))
        return false;
    entries_.push_back({output, kind});
    if (std::find(kinds_.begin(), kinds_.end(), kind) == kinds_.end()) kinds_.push_back(kind);
    return true;
}

bool CaptureOutputs::has(SampleKind kind) const {
    MutexLock lock(mutex_);
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

CaptureOutputs::Targets CaptureOutputs::collect(SampleKind kind) const {
    Targets t(*this);
    if (closed()) return t;
    MutexLock lock(mutex_);
    for (const Entry& e : entries_)
        if (e.kind == kind && t.count_ < kMaxPerKind)
            if (auto strong = e.output.lock()) t.outputs_[t.count_++] = std::move(strong);
    return t;
}

void CaptureOutputs::Targets::deliver(const SampleBuffer& sample, SampleKind kind) {
    for (size_t i = 0; i < count_; ++i) {
        if (owner_.closed()) break;
        outputs_[i]->didOutputSampleBuffer(sample, kind);
    }
}

}  // namespace orvo
