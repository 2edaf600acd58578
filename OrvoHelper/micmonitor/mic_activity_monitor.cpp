#include "micmonitor/mic_activity_monitor.h"

namespace orvo {

MicActivityMonitor::MicActivityMonitor(MicActivityService& service, Writer write)
    : service_(service), write_(std::move(write)), perProcess_(service.perProcess()), burstUntil_(Clock::now()) {}

MicActivityMonitor::~MicActivityMonitor() { stop(); }

void MicActivityMonitor::start() { worker_.start("orvo.micmonitor", [this] { run(); }); }

void MicActivityMonitor::stop() { worker_.stop(); }

std::optional<MicActivityMonitor::Clock::duration> MicActivityMonitor::pollDelay(bool active, Clock::time_point now,
                                                                                Clock::time_point burstUntil) {
    const bool inBurst = now < burstUntil;
    if (!active && !inBurst) return std::nullopt;
    return inBurst ? Clock::duration(burstInterval) : Clock::duration(slowInterval);
}

void MicActivityMonitor::notifyChanged() {
    notified_.store(true);
    worker_.wake();
}

void MicActivityMonitor::run() {
    service_.startListening([this] { notifyChanged(); });
    burstUntil_ = Clock::now() + burstDuration;
    refresh();
    // Notifications that arrive together wake one refresh, not one each.
    while (worker_.wait([this] { return notified_.load() || (pollAt_ && Clock::now() >= *pollAt_); }, pollAt_)) {
        if (notified_.exchange(false)) burstUntil_ = Clock::now() + burstDuration;
        refresh();
    }
    service_.stopListening();
}

void MicActivityMonitor::refresh() {
    MicActivitySnapshot snapshot = service_.snapshot();
    const Clock::time_point now = Clock::now();
    std::optional<Clock::duration> delay = pollDelay(snapshot.anyInputRunning, now, burstUntil_);
    pollAt_ = delay ? std::optional<Clock::time_point>(now + *delay) : std::nullopt;
    MicActivityEvent event = makeMicActivityEvent(perProcess_, snapshot);
    if (lastEvent_ && *lastEvent_ == event) return;
    lastEvent_ = event;
    write_(event);
}

}  // namespace orvo
