#include "platform/synthetic/synthetic_mic_activity.h"

#include "platform/synthetic/synthetic_clock.h"

namespace orvo::synthetic {

void SyntheticMicActivity::startListening(std::function<void()> changed) {
    if (worker_.started()) return;
    changed_ = std::move(changed);
    worker_.start("orvo.synmic", [this, origin = std::chrono::steady_clock::now()] { run(origin); });
}

void SyntheticMicActivity::stopListening() { worker_.stop(); }

MicActivitySnapshot SyntheticMicActivity::snapshot() {
    MutexLock lock(mutex_);
    return state_;
}

void SyntheticMicActivity::run(std::chrono::steady_clock::time_point origin) {
    for (const MicActivityStep& step : script_.timeline) {
        const auto due = origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(step.at));
        if (!worker_.wait([due] { return std::chrono::steady_clock::now() >= due; }, due)) return;
        {
            MutexLock lock(mutex_);
            state_ = step.state;
        }
        if (step.notify) changed_();
    }
}

}  // namespace orvo::synthetic
