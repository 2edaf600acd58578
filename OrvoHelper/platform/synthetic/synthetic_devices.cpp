#include "platform/synthetic/synthetic_devices.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/synthetic/synthetic_clock.h"
#include "platform/thread_reaper.h"

namespace orvo::synthetic {

SyntheticDevices::SyntheticDevices(const std::vector<SceneDevice>& inputs, const MicrophoneScript& microphone,
                                   std::vector<DeviceEvent> events)
    : microphone_(microphone), events_(std::move(events)), clock_(std::make_shared<EventClock>()) {
    for (const SceneDevice& d : inputs) {
        inputs_.push_back(Input{d, d.plugged});
        if (d.isDefault && !sceneDefaultUID_) sceneDefaultUID_ = d.uid;
    }
    if (sceneDefaultUID_) {
        const Input* def = findLocked(*sceneDefaultUID_);
        if (def->plugged) defaultUID_ = def->device.uid;
        else pickDefaultLocked();
    }
}

SyntheticDevices::~SyntheticDevices() {
    {
        MutexLock lock(clock_->mutex);
        clock_->stop = true;
    }
    clock_->cv.notify_all();
    if (eventThread_.joinable()) {
        // The event thread can end up releasing the last owner from inside an observer; it only
        // touches the shared clock after that, so it may finish on its own.
        if (eventThread_.get_id() == std::this_thread::get_id()) joinLater(std::move(eventThread_));
        else eventThread_.join();
    }
}

const SyntheticDevices::Input* SyntheticDevices::findLocked(const std::string& uid) const {
    for (const Input& in : inputs_)
        if (in.device.uid == uid) return &in;
    return nullptr;
}

ResolvedInput SyntheticDevices::resolvedLocked(const Input& in) const {
    return ResolvedInput{in.device.uid, in.device.deviceID, in.device.hardwareFormat.value_or(microphone_.hardwareFormat),
                         in.device.tone.value_or(microphone_.tone)};
}

const SyntheticDevices::Input* SyntheticDevices::currentLocked(const std::optional<std::string>& uid) const {
    const std::optional<std::string>& want = uid ? uid : defaultUID_;
    if (!want) return nullptr;
    const Input* in = findLocked(*want);
    return in && in->plugged ? in : nullptr;
}

void SyntheticDevices::pickDefaultLocked() {
    defaultUID_.reset();
    for (const Input& in : inputs_)
        if (in.plugged) {
            defaultUID_ = in.device.uid;
            return;
        }
}

std::optional<CaptureDeviceInfo> SyntheticDevices::defaultInput() const {
    MutexLock lock(mutex_);
    const Input* in = currentLocked(std::nullopt);
    if (!in) return std::nullopt;
    return CaptureDeviceInfo{in->device.uid, in->device.name};
}

std::vector<CaptureDeviceInfo> SyntheticDevices::discoverInputs() const {
    MutexLock lock(mutex_);
    std::vector<CaptureDeviceInfo> out;
    for (const Input& in : inputs_)
        if (in.plugged && in.device.discovered) out.push_back(CaptureDeviceInfo{in.device.uid, in.device.name});
    return out;
}

uint32_t SyntheticDevices::deviceIDForUID(const std::string& uid) const {
    MutexLock lock(mutex_);
    const Input* in = findLocked(uid);
    return in && in->plugged ? in->device.deviceID : 0;
}

std::optional<ResolvedInput> SyntheticDevices::pluggedInput(uint32_t deviceID) const {
    MutexLock lock(mutex_);
    for (const Input& in : inputs_)
        if (in.plugged && in.device.deviceID == deviceID) return resolvedLocked(in);
    return std::nullopt;
}

std::optional<ResolvedInput> SyntheticDevices::resolve(const std::optional<std::string>& uid) const {
    MutexLock lock(mutex_);
    const Input* in = currentLocked(uid);
    if (!in) return std::nullopt;
    return resolvedLocked(*in);
}

std::optional<ResolvedInput> SyntheticDevices::attach(const std::shared_ptr<InputBinding>& binding,
                                                      const std::optional<std::string>& uid) {
    MutexLock lock(mutex_);
    const Input* in = currentLocked(uid);
    if (!in) return std::nullopt;
    std::erase_if(attachments_, [&](const Attachment& a) { return a.key == binding.get() || a.binding.expired(); });
    attachments_.push_back(Attachment{binding, binding.get(), uid});
    return resolvedLocked(*in);
}

void SyntheticDevices::detach(const InputBinding* binding) {
    MutexLock lock(mutex_);
    std::erase_if(attachments_, [&](const Attachment& a) { return a.key == binding; });
}

void SyntheticDevices::apply(const DeviceEvent& event) {
    std::vector<std::shared_ptr<InputBinding>> affected;
    {
        MutexLock lock(mutex_);
        Input* in = const_cast<Input*>(findLocked(event.uid));
        if (!in) {
            recorderLog().error("Synthetic device event for unknown input " + event.uid);
            return;
        }
        const std::optional<std::string> oldDefault = defaultUID_;
        bool inputVanished = false;
        switch (event.action) {
        case DeviceAction::unplug:
            inputVanished = in->plugged;
            in->plugged = false;
            if (defaultUID_ == event.uid) pickDefaultLocked();
            break;
        case DeviceAction::replug:
            in->plugged = true;
            // The OS gives the default back to the preferred device, or to any device when
            // there is none.
            if (sceneDefaultUID_ == event.uid || !defaultUID_) defaultUID_ = event.uid;
            break;
        case DeviceAction::setDefault:
            if (in->plugged) defaultUID_ = event.uid;
            else recorderLog().error("Synthetic device event: cannot make unplugged input " + event.uid + " the default");
            break;
        }
        const bool defaultChanged = oldDefault != defaultUID_;
        recorderLog().info("Synthetic device event applied to " + event.uid + "; default input now " +
                           defaultUID_.value_or("none"));
        // An affected engine has stopped; it re-attaches if it is started again.
        std::erase_if(attachments_, [&](const Attachment& a) {
            bool hit = a.uid ? (inputVanished && *a.uid == event.uid) : defaultChanged;
            if (!hit) return a.binding.expired();
            if (auto b = a.binding.lock()) affected.push_back(std::move(b));
            return true;
        });
    }
    for (const auto& b : affected) b->inputConfigurationChanged();
}

void SyntheticDevices::noteEngineStarted() {
    MutexLock lock(mutex_);
    if (clockStarted_) return;
    clockStarted_ = true;
    if (events_.empty()) return;
    const auto origin = std::chrono::steady_clock::now();
    eventThread_ = std::thread([clock = clock_, self = weak_from_this(), events = events_, origin] {
        nameThisThread("orvo.synevents");
        for (const DeviceEvent& ev : events) {
            {
                MutexLock lock(clock->mutex);
                auto at = origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(ev.at));
                if (clock->cv.wait_until(clock->mutex, at, [&] { return clock->stop; })) return;
            }
            auto devices = self.lock();
            if (!devices) return;
            devices->apply(ev);
        }
    });
}

}  // namespace orvo::synthetic
