#include "platform/linux/pulse_mic_activity.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "platform/linux/linux_platform.h"
#include "platform/linux/linux_process_info.h"
#include "platform/platform_error.h"

namespace orvo::pulse {
namespace {

// How long one connection attempt may wait for an answer, and the pause between attempts while
// no server answers: a refused connection costs next to nothing, and a second is as long as a
// parent would wait to see a returning server's microphones.
constexpr auto kConnectTimeout = std::chrono::milliseconds(1000);
constexpr auto kRetryInterval = std::chrono::milliseconds(1000);

struct Source {
    uint32_t index;
    bool running;
};

struct Output {
    uint32_t source;
    uint32_t client;
    bool corked;
};

struct Client {
    int pid = 0;
    std::optional<std::string> appId;
    std::optional<std::string> appName;
};

std::optional<std::string> prop(const pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

int pidOf(const pa_proplist* p) {
    std::optional<std::string> text = prop(p, PA_PROP_APPLICATION_PROCESS_ID);
    int pid = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), pid).ec != std::errc()) return 0;
    return pid;
}

template <typename T>
struct Collect {
    Mainloop* loop;
    T items;
};

}  // namespace

PulseMicActivity::PulseMicActivity() : loop_("orvo.pulsemic") {
    // Before any connection exists, so the handler is never read while it is set.
    loop_.setConnectionLostHandler([this] { connectionLost(); });
}

PulseMicActivity::~PulseMicActivity() { stopListening(); }

void PulseMicActivity::startListening(std::function<void()> changed) {
    {
        Lock lock(loop_);
        if (listening_) return;
        changed_ = std::move(changed);
        listening_ = true;
    }
    connector_.start("orvo.pulseretry", [this] { connectLoop(); });
}

void PulseMicActivity::stopListening() {
    {
        Lock lock(loop_);
        listening_ = false;
        if (loop_.context()) pa_context_set_subscribe_callback(loop_.context(), nullptr, nullptr);
    }
    connector_.stop();
}

void PulseMicActivity::tellChanged() {
    if (listening_ && changed_) changed_();
}

void PulseMicActivity::connectionLost() {
    lost_.store(true);
    connector_.wake();
    tellChanged();
}

void PulseMicActivity::subscribe() {
    pa_context_set_subscribe_callback(
        loop_.context(),
        [](pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
            static_cast<PulseMicActivity*>(self)->tellChanged();
        },
        this);
    pa_operation* op = pa_context_subscribe(
        loop_.context(),
        pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                               PA_SUBSCRIPTION_MASK_CLIENT),
        nullptr, nullptr);
    if (op) pa_operation_unref(op);
}

void PulseMicActivity::connectLoop() {
    for (;;) {
        bool ready;
        {
            Lock lock(loop_);
            ready = loop_.isReady();
        }
        if (!ready) {
            try {
                loop_.connect(kConnectTimeout);
                Lock lock(loop_);
                subscribe();
                // A server that answers again: whatever was reported before is stale.
                tellChanged();
                ready = true;
            } catch (const PlatformError&) {
            }
        }
        // Connected: until the connection is lost; else until the next try.
        std::optional<WorkerThread::Clock::time_point> retryAt;
        if (!ready) retryAt = WorkerThread::Clock::now() + kRetryInterval;
        if (!connector_.wait([this] { return lost_.load(); }, retryAt)) return;
        lost_.store(false);
    }
}

MicActivitySnapshot PulseMicActivity::snapshot() {
    Collect<std::vector<Source>> sources{&loop_, {}};
    Collect<std::vector<Output>> outputs{&loop_, {}};
    Collect<std::unordered_map<uint32_t, Client>> clients{&loop_, {}};
    {
        Lock lock(loop_);
        // Asked before every query: while a query waits, the connection may be lost and a new
        // one made in its place, and the old context must not be used again.
        auto ready = [this] { return loop_.isReady(); };
        bool ok = ready() && loop_.await(pa_context_get_source_info_list(
            loop_.context(),
            [](pa_context*, const pa_source_info* i, int eol, void* user) {
                auto* q = static_cast<Collect<std::vector<Source>>*>(user);
                if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
                    q->items.push_back({i->index, i->state == PA_SOURCE_RUNNING});
                if (eol != 0) q->loop->signal();
            },
            &sources));
        ok = ok && ready() && loop_.await(pa_context_get_source_output_info_list(
                       loop_.context(),
                       [](pa_context*, const pa_source_output_info* i, int eol, void* user) {
                           auto* q = static_cast<Collect<std::vector<Output>>*>(user);
                           if (eol == 0 && i) q->items.push_back({i->source, i->client, i->corked != 0});
                           if (eol != 0) q->loop->signal();
                       },
                       &outputs));
        ok = ok && ready() && loop_.await(pa_context_get_client_info_list(
                       loop_.context(),
                       [](pa_context*, const pa_client_info* i, int eol, void* user) {
                           auto* q = static_cast<Collect<std::unordered_map<uint32_t, Client>>*>(user);
                           if (eol == 0 && i)
                               q->items[i->index] = Client{pidOf(i->proplist), prop(i->proplist, PA_PROP_APPLICATION_ID),
                                                           prop(i->proplist, PA_PROP_APPLICATION_NAME)};
                           if (eol != 0) q->loop->signal();
                       },
                       &clients));
        // A connection lost half-way tells nothing reliable; the loss itself is reported.
        if (!ok) return {};
    }

    MicActivitySnapshot snap;
    for (const Source& s : sources.items) snap.anyInputRunning = snap.anyInputRunning || s.running;
    std::vector<int> seen;
    for (const Output& o : outputs.items) {
        if (o.corked || o.client == PA_INVALID_INDEX) continue;
        bool onMicrophone = std::any_of(sources.items.begin(), sources.items.end(),
                                        [&](const Source& s) { return s.index == o.source; });
        auto client = clients.items.find(o.client);
        if (!onMicrophone || client == clients.items.end()) continue;
        const int pid = client->second.pid;
        if (pid > 0 && std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;  // one entry per process
        seen.push_back(pid);
        MicCapturingProcess p;
        p.pid = pid;
        p.executablePath = linuxbackend::executablePath(pid);
        // A sandboxed application is known by its Flatpak ID, whatever it calls itself.
        p.appIdentifier = linuxbackend::flatpakAppId(pid);
        if (!p.appIdentifier) p.appIdentifier = client->second.appId;
        if (p.appIdentifier) p.appName = linuxbackend::desktopEntryName(*p.appIdentifier);
        if (!p.appName) p.appName = client->second.appName;
        snap.capturing.push_back(std::move(p));
    }
    return snap;
}

}  // namespace orvo::pulse

namespace orvo {

std::unique_ptr<MicActivityService> makeLinuxMicActivityService() {
    return std::make_unique<pulse::PulseMicActivity>();
}

}  // namespace orvo
