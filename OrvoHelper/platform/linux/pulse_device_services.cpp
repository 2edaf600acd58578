#include "platform/linux/pulse_device_services.h"

#include "platform/linux/pulse_audio_engine.h"
#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_device_ids.h"
#include "platform/platform_error.h"

namespace orvo::pulse {

std::optional<SourceInfo> defaultMicrophone(Mainloop& m) {
    std::optional<ServerInfo> server = queryServerInfo(m);
    if (server) {
        std::optional<SourceInfo> def = querySourceByName(m, server->defaultSourceName);
        if (def && !def->isMonitor) return def;
    }
    for (SourceInfo& s : querySources(m))
        if (!s.isMonitor) return s;
    return std::nullopt;
}

PulseDeviceServices::PulseDeviceServices(Executor& executor) : executor_(executor) {}
PulseDeviceServices::~PulseDeviceServices() = default;

Mainloop* PulseDeviceServices::connection() {
    try {
        if (!loop_) loop_ = std::make_unique<Mainloop>("orvo.pulsequery");
        {
            Lock lock(*loop_);
            if (loop_->isReady()) return loop_.get();
        }
        loop_->connect(std::chrono::milliseconds(1000));
        return loop_.get();
    } catch (const PlatformError&) {
        return nullptr;
    }
}

std::unique_ptr<AudioEngine> PulseDeviceServices::makeEngine() { return makePulseAudioEngine(executor_); }

uint32_t PulseDeviceServices::deviceIDForUID(const std::string& uid) {
    MutexLock guard(mutex_);
    Mainloop* m = connection();
    if (!m) return 0;
    Lock lock(*m);
    std::optional<SourceInfo> s = querySourceByName(*m, uid);
    return s ? deviceIDForSourceIndex(s->index) : 0;
}

std::optional<CaptureDeviceInfo> PulseDeviceServices::defaultAudioInput() {
    MutexLock guard(mutex_);
    Mainloop* m = connection();
    if (!m) return std::nullopt;
    Lock lock(*m);
    std::optional<SourceInfo> s = defaultMicrophone(*m);
    if (!s) return std::nullopt;
    return CaptureDeviceInfo{s->name, s->description};
}

std::vector<CaptureDeviceInfo> PulseDeviceServices::discoverMicrophones() {
    MutexLock guard(mutex_);
    Mainloop* m = connection();
    if (!m) return {};
    Lock lock(*m);
    std::vector<CaptureDeviceInfo> out;
    for (const SourceInfo& s : querySources(*m))
        if (!s.isMonitor) out.push_back(CaptureDeviceInfo{s.name, s.description});
    return out;
}

}  // namespace orvo::pulse
