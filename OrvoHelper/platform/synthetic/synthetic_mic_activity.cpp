#include "platform/synthetic/synthetic_mic_activity.h"

#include "platform/synthetic/synthetic_clock.h"

namespace orvo::synthetic {

void SyntheticMicActivity::startListening(std::function<void()> changed) {
    if (thread_.joinable()) return;
    changed_ = std::move(changed);
    thread_ = std::thread([this, origin = std::chrono::steady_clock::now()] { run(origin); });
}

void SyntheticMicActivity::stopListening() {
    if (!thread_.joinable()) return;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

MicActivitySnapshot SyntheticMicActivity::snapshot() {
    MutexLock lock(mutex_);
    return state_;
}

void SyntheticMicActivity::run(std::chrono::steady_clock::time_point origin) {
    nameThisThread("orvo.synmic");
    for (const MicActivityStep& step : script_.timeline) {
        const auto due = origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(step.at));
        {
            MutexLock lock(mutex_);
            while (!stopping_ && std::chrono::steady_clock::now() < due) wake_.wait_until(mutex_, due);
            if (stopping_) return;
            state_ = step.state;
        }
        if (step.notify) changed_();
    }
}

}  // namespace orvo::synthetic
