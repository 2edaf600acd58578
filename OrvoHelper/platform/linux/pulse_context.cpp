#include "platform/linux/pulse_context.h"

#include "platform/platform_error.h"

namespace orvo::pulse {

Mainloop::Mainloop(const char* threadName) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw PlatformError("Cannot create the PulseAudio mainloop", "PulseAudio", 1);
    pa_threaded_mainloop_set_name(loop_, threadName);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        throw PlatformError("Cannot start the PulseAudio mainloop", "PulseAudio", 1);
    }
}

Mainloop::~Mainloop() {
    if (!loop_) return;
    lock();
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    unlock();
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void Mainloop::contextStateChanged(pa_context* c, void* userdata) {
    auto* self = static_cast<Mainloop*>(userdata);
    pa_context_state_t st = pa_context_get_state(c);
    if (st == PA_CONTEXT_READY) self->wasReady_ = true;
    if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && self->wasReady_) {
        self->wasReady_ = false;
        if (self->lostHandler_) self->lostHandler_();
    }
    self->signal();
}

namespace {
struct TimeoutFlag {
    Mainloop* loop;
    bool fired = false;
};
void timeoutFired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* t = static_cast<TimeoutFlag*>(userdata);
    t->fired = true;
    t->loop->signal();
}
}  // namespace

void Mainloop::connect(std::chrono::milliseconds timeout) {
    Lock lock(*this);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return;
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Orvo Helper");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.orvo.helper");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Orvo Helper", props);
    pa_proplist_free(props);
    if (!context_) throw PlatformError("Cannot create a PulseAudio context", "PulseAudio", 1);
    pa_context_set_state_callback(context_, &Mainloop::contextStateChanged, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw PlatformError(std::string("Cannot connect to PulseAudio: ") + pa_strerror(pa_context_errno(context_)),
                            "PulseAudio", pa_context_errno(context_));

    TimeoutFlag flag{this};
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC, &timeoutFired, &flag);
    pa_context_state_t st;
    while ((st = pa_context_get_state(context_)) != PA_CONTEXT_READY && st != PA_CONTEXT_FAILED &&
           st != PA_CONTEXT_TERMINATED && !flag.fired)
        wait();
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    if (st == PA_CONTEXT_READY) return;
    std::string why = flag.fired ? "no answer" : pa_strerror(pa_context_errno(context_));
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    throw PlatformError("Cannot connect to PulseAudio: " + why, "PulseAudio", 2);
}

bool Mainloop::isReady() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Mainloop::await(pa_operation* op) {
    if (!op) return false;
    pa_operation_state_t st;
    while ((st = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(op);
    return st == PA_OPERATION_DONE;
}

namespace {

template <typename T>
struct Query {
    Mainloop* loop;
    T result;
};

SourceInfo toSourceInfo(const pa_source_info* i) {
    SourceInfo s;
    s.index = i->index;
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : s.name;
    s.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
    s.rate = i->sample_spec.rate;
    s.channels = i->sample_spec.channels;
    return s;
}

void collectSources(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    auto* q = static_cast<Query<std::vector<SourceInfo>>*>(userdata);
    if (eol == 0 && i) q->result.push_back(toSourceInfo(i));
    if (eol != 0) q->loop->signal();
}

void collectOneSource(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    auto* q = static_cast<Query<std::optional<SourceInfo>>*>(userdata);
    if (eol == 0 && i) q->result = toSourceInfo(i);
    if (eol != 0) q->loop->signal();
}

}  // namespace

std::optional<ServerInfo> queryServerInfo(Mainloop& m) {
    if (!m.isReady()) return std::nullopt;
    Query<std::optional<ServerInfo>> q{&m, std::nullopt};
    bool ok = m.await(pa_context_get_server_info(
        m.context(),
        [](pa_context*, const pa_server_info* i, void* userdata) {
            auto* q = static_cast<Query<std::optional<ServerInfo>>*>(userdata);
            if (i)
                q->result = ServerInfo{i->default_sink_name ? i->default_sink_name : "",
                                       i->default_source_name ? i->default_source_name : ""};
            q->loop->signal();
        },
        &q));
    return ok ? q.result : std::nullopt;
}

std::vector<SourceInfo> querySources(Mainloop& m) {
    if (!m.isReady()) return {};
    Query<std::vector<SourceInfo>> q{&m, {}};
    if (!m.await(pa_context_get_source_info_list(m.context(), &collectSources, &q))) return {};
    return q.result;
}

std::optional<SourceInfo> querySourceByIndex(Mainloop& m, uint32_t index) {
    if (!m.isReady()) return std::nullopt;
    Query<std::optional<SourceInfo>> q{&m, std::nullopt};
    if (!m.await(pa_context_get_source_info_by_index(m.context(), index, &collectOneSource, &q))) return std::nullopt;
    return q.result;
}

std::optional<SourceInfo> querySourceByName(Mainloop& m, const std::string& name) {
    if (!m.isReady() || name.empty()) return std::nullopt;
    Query<std::optional<SourceInfo>> q{&m, std::nullopt};
    if (!m.await(pa_context_get_source_info_by_name(m.context(), name.c_str(), &collectOneSource, &q)))
        return std::nullopt;
    return q.result;
}

std::optional<std::string> querySinkMonitorSource(Mainloop& m, const std::string& sinkName) {
    if (!m.isReady() || sinkName.empty()) return std::nullopt;
    Query<std::optional<std::string>> q{&m, std::nullopt};
    bool ok = m.await(pa_context_get_sink_info_by_name(
        m.context(), sinkName.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
            auto* q = static_cast<Query<std::optional<std::string>>*>(userdata);
            if (eol == 0 && i && i->monitor_source_name) q->result = std::string(i->monitor_source_name);
            if (eol != 0) q->loop->signal();
        },
        &q));
    return ok ? q.result : std::nullopt;
}

bool serverAnswers(std::chrono::milliseconds timeout) {
    try {
        Mainloop probe("orvo.pulseprobe");
        probe.connect(timeout);
        return true;
    } catch (const PlatformError&) {
        return false;
    }
}

}  // namespace orvo::pulse
