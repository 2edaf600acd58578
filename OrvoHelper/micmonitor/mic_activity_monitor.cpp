#include "micmonitor/mic_activity_monitor.h"

#include <pthread.h>

namespace orvo {

MicActivityMonitor::MicActivityMonitor(MicActivityService& service, Writer write)
    : service_(service), write_(std::move(write)), perProcess_(service.perProcess()), burstUntil_(Clock::now()) {}

MicActivityMonitor::~MicActivityMonitor() { stop(); }

void MicActivityMonitor::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void MicActivityMonitor::stop() {
    if (!thread_.joinable()) return;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::optional<MicActivityMonitor::Clock::duration> MicActivityMonitor::pollDelay(bool active, Clock::time_point now,
                                                                                Clock::time_point burstUntil) {
    const bool inBurst = now < burstUntil;
    if (!active && !inBurst) return std::nullopt;
    return inBurst ? Clock::duration(burstInterval) : Clock::duration(slowInterval);
}

void MicActivityMonitor::notifyChanged() {
    {
        MutexLock lock(mutex_);
        notified_ = true;
    }
    wake_.notify_all();
}

void MicActivityMonitor::run() {
    pthread_setname_np(pthread_self(), "orvo.micmonitor");
    service_.startListening([this] { notifyChanged(); });
    burstUntil_ = Clock::now() + burstDuration;
    refresh();
    for (;;) {
        {
            MutexLock lock(mutex_);
            // Notifications that arrive together wake one refresh, not one each.
            while (!stopping_ && !notified_ && !(pollAt_ && Clock::now() >= *pollAt_)) {
                if (pollAt_)
                    wake_.wait_until(mutex_, *pollAt_);
                else
                    wake_.wait(mutex_);
            }
            if (stopping_) break;
            if (notified_) {
                notified_ = false;
                burstUntil_ = Clock::now() + burstDuration;
            }
        }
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
