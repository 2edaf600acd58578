#pragma once
// Microphone activity on PulseAudio. Microphones are the sources that are not monitors of a
// sink; one is in use while its state is RUNNING. The capturing processes are the clients of the
// record streams (source outputs) on those sources that are not corked, one entry per process
// ID. The server's subscription to sources, source outputs and clients stands for the property
// listeners. When the server goes away the service says so (it then reports nothing in use) and
// connects again as soon as a server answers.
#include <atomic>

#include "platform/linux/pulse_context.h"
#include "platform/mic_activity.h"
#include "platform/worker_thread.h"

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
    void connectLoop();
    void subscribe();          // mainloop lock held
    void tellChanged();        // mainloop lock held
    void connectionLost();     // mainloop thread, lock held

    // Under the mainloop lock.
    std::function<void()> changed_;
    bool listening_ = false;

    // Set on the mainloop thread, taken by the connecting thread.
    std::atomic<bool> lost_{false};
    // The connecting thread; its lock is taken after the mainloop lock, never before it.
    WorkerThread connector_;

    // Last, so it goes first: its thread calls into the members above until it has stopped.
    Mainloop loop_;
};

}  // namespace orvo::pulse
