#pragma once
// A PulseAudio connection on its own threaded mainloop (one named thread per user, so a slow
// consumer of one stream never stalls another), with blocking queries for servers and sources.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo::pulse {

class Mainloop {
public:
    // Starts the mainloop thread under `threadName`; nothing is connected yet.
    explicit Mainloop(const char* threadName);
    ~Mainloop();  // must not run on the mainloop thread
    Mainloop(const Mainloop&) = delete;
    Mainloop& operator=(const Mainloop&) = delete;

    // Connects to the default server without autospawning one. Throws PlatformError when the
    // server refuses or does not answer within `timeout`. Call without the lock.
    void connect(std::chrono::milliseconds timeout);
    bool isReady() const;  // with the lock held

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    void wait() { pa_threaded_mainloop_wait(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // With the lock held: waits until the operation ends; false when it was cancelled (for
    // example because the connection failed). Takes ownership of `op`.
    bool await(pa_operation* op);

    // Called on the mainloop thread, lock held, when a ready connection fails or is closed.
    void setConnectionLostHandler(std::function<void()> handler) { lostHandler_ = std::move(handler); }

private:
    static void contextStateChanged(pa_context* c, void* self);
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool wasReady_ = false;
    std::function<void()> lostHandler_;
};

// Holds the mainloop lock for a scope; a no-op on the mainloop thread, where callbacks already
// run with it held.
class Lock {
public:
    explicit Lock(Mainloop& m) : m_(m), owns_(!m.inLoopThread()) {
        if (owns_) m_.lock();
    }
    ~Lock() {
        if (owns_) m_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mainloop& m_;
    bool owns_;
};

struct ServerInfo {
    std::string defaultSinkName;
    std::string defaultSourceName;
};

struct SourceInfo {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;         // stable unique identifier
    std::string description;  // what a person reads
    bool isMonitor = false;   // the monitor of a sink, not a microphone
    uint32_t rate = 0;
    uint8_t channels = 0;
};

// Queries; each needs the lock held and a ready connection. Empty results on failure.
std::optional<ServerInfo> queryServerInfo(Mainloop& m);
std::vector<SourceInfo> querySources(Mainloop& m);  // in index order
std::optional<SourceInfo> querySourceByIndex(Mainloop& m, uint32_t index);
std::optional<SourceInfo> querySourceByName(Mainloop& m, const std::string& name);
std::optional<std::string> querySinkMonitorSource(Mainloop& m, const std::string& sinkName);

// True when a PulseAudio server accepts a connection within `timeout` (a probe's own mainloop).
bool serverAnswers(std::chrono::milliseconds timeout);

}  // namespace orvo::pulse
