#pragma once
// Watches which processes use a microphone and reports each change once. Notifications from the
// audio layer start a burst of fast polls (every 0.5 s for 3 s, since a change often arrives in
// steps); while a microphone is in use it polls every 5 s; otherwise only notifications wake it.
// All of its state lives on its own thread, "orvo.micmonitor".
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "micmonitor/mic_activity_event.h"
#include "platform/mic_activity.h"
#include "platform/worker_thread.h"

namespace orvo {

class MicActivityMonitor {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds burstInterval{500};
    static constexpr std::chrono::milliseconds burstDuration{3000};
    static constexpr std::chrono::milliseconds slowInterval{5000};

    using Writer = std::function<void(const MicActivityEvent&)>;

    // `write` gets every event that differs from the one before (the first always), on the
    // monitor's thread. The service must outlive the monitor.
    MicActivityMonitor(MicActivityService& service, Writer write);
    ~MicActivityMonitor();  // stop()
    MicActivityMonitor(const MicActivityMonitor&) = delete;
    MicActivityMonitor& operator=(const MicActivityMonitor&) = delete;

    // Any thread, once; never blocks. The thread starts listening and writes the first event.
    void start();
    // Any thread but the monitor's; blocks until its thread is joined and the service has
    // stopped listening. No event is written after it returns.
    void stop();

    // The monitor mode of the process: the monitor on the platform's service, events on standard
    // output, until standard input ends; then the process exits at once with status 0. Main
    // thread.
    [[noreturn]] static void runForever();

    // After a refresh at `now`: how long until the next poll, or none (idle until notified).
    static std::optional<Clock::duration> pollDelay(bool active, Clock::time_point now, Clock::time_point burstUntil);

private:
    void run();
    void refresh();
    void notifyChanged();  // service threads: never blocks beyond the short lock

    MicActivityService& service_;
    const Writer write_;
    const bool perProcess_;

    // Set by the service's threads, taken by the monitor's.
    std::atomic<bool> notified_{false};

    // The monitor's thread only.
    Clock::time_point burstUntil_;
    std::optional<Clock::time_point> pollAt_;
    std::optional<MicActivityEvent> lastEvent_;

    // Last, so it stops first.
    WorkerThread worker_;
};

}  // namespace orvo
