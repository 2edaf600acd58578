#pragma once
// Microphone activity on PulseAudio. Microphones are the sources that are not monitors of a
// sink; one is in use while its state is RUNNING. The capturing processes are the clients of the
// record streams (source outputs) on those sources that are not corked, one entry per process
// ID. The server's subscription to sources, source outputs and clients stands for the property
// listeners. When the server goes away the service says so (it then reports nothing in use) and
// connects again as soon as a server answers.
#include <condition_variable>
#include <thread>

#include "orvo/thread_annotations.h"
#include "platform/linux/pulse_context.h"
#include "platform/mic_activity.h"

namespace orvo::pulse {

class PulseMicActivity : public MicActivityService {
public:
    // Starts the mainloop thread; connects only once listening.
    PulseMicActivity();
    ~PulseMicActivity() override;

    bool perProcess() const override { return true; }
    // Starts the connecting thread, "orvo.pulseretry"; `changed` then runs on the mainloop thread
    // (with the mainloop lock held) or on the connecting thread.
    void startListening(std::function<void()> changed) override;
    void stopListening() override;
    // Three queries on the server (sources, record streams, clients), then /proc and the desktop
    // entries of the capturing processes.
    MicActivitySnapshot snapshot() override;

private:
    void connectLoop() ORVO_EXCLUDES(mutex_);
    void subscribe();          // mainloop lock held
    void tellChanged();        // mainloop lock held
    void connectionLost() ORVO_EXCLUDES(mutex_);  // mainloop thread, lock held

    // Under the mainloop lock.
    std::function<void()> changed_;
    bool listening_ = false;

    Mutex mutex_;  // taken after the mainloop lock, never before it
    std::condition_variable_any wake_;
    bool stopping_ ORVO_GUARDED_BY(mutex_) = false;
    bool lost_ ORVO_GUARDED_BY(mutex_) = false;
    std::thread connector_;

    // Last, so it goes first: its thread calls into the members above until it has stopped.
    Mainloop loop_;
};

}  // namespace orvo::pulse
