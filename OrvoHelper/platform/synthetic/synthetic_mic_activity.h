#pragma once
// Microphone activity from the scene's timeline (scene.h, "micActivity"): at each step the
// whole state is replaced and, unless the step says otherwise, listeners are told.
#include "orvo/thread_annotations.h"
#include "platform/mic_activity.h"
#include "platform/synthetic/scene.h"
#include "platform/worker_thread.h"

namespace orvo::synthetic {

class SyntheticMicActivity : public MicActivityService {
public:
    explicit SyntheticMicActivity(MicActivityScript script) : script_(std::move(script)) {}
    ~SyntheticMicActivity() override { stopListening(); }

    bool perProcess() const override { return script_.perProcess; }
    // Starts the timeline's clock and its thread, "orvo.synmic".
    void startListening(std::function<void()> changed) override;
    void stopListening() override;
    MicActivitySnapshot snapshot() override ORVO_EXCLUDES(mutex_);

private:
    void run(std::chrono::steady_clock::time_point origin) ORVO_EXCLUDES(mutex_);

    const MicActivityScript script_;
    std::function<void()> changed_;  // set before the thread starts, read only by it
    Mutex mutex_;
    MicActivitySnapshot state_ ORVO_GUARDED_BY(mutex_);
    WorkerThread worker_;
};

}  // namespace orvo::synthetic
