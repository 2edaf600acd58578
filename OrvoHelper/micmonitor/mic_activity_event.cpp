#include "micmonitor/mic_activity_event.h"

#include <algorithm>
#include <charconv>

#include "protocol/json_string.h"

namespace orvo {
namespace {

std::optional<std::string> nonEmpty(const std::optional<std::string>& s) {
    if (s && !s->empty()) return s;
    return std::nullopt;
}

std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string withoutExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::optional<std::string> outermostAppBundle(const std::string& path) {
    std::string prefix;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) {
            std::string_view component(path.data() + pos, end - pos);
            if (!prefix.empty() || path[0] == '/') prefix += '/';
            prefix += component;
            if (component.ends_with(".app")) return prefix;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<MicApp> micAppFor(const MicCapturingProcess& process) {
    if (process.pid < 1) return std::nullopt;
    MicApp app;
    app.pid = process.pid;
    app.path = nonEmpty(process.executablePath);
    if (app.path) app.appPath = outermostAppBundle(*app.path);
    app.bundleId = nonEmpty(process.appIdentifier);
    app.name = nonEmpty(process.appName);
    if (!app.name && app.appPath) app.name = nonEmpty(withoutExtension(lastComponent(*app.appPath)));
    if (!app.name && app.path) app.name = nonEmpty(lastComponent(*app.path));
    return app;
}

MicActivityEvent makeMicActivityEvent(bool perProcess, const MicActivitySnapshot& snapshot) {
    MicActivityEvent event;
    event.perProcess = perProcess;
    if (!perProcess) {
        event.active = snapshot.anyInputRunning;
        return event;
    }
    for (const MicCapturingProcess& p : snapshot.capturing)
        if (std::optional<MicApp> app = micAppFor(p)) event.apps.push_back(std::move(*app));
    std::stable_sort(event.apps.begin(), event.apps.end(), [](const MicApp& a, const MicApp& b) { return a.pid < b.pid; });
    event.active = !event.apps.empty();
    return event;
}

std::string encodeMicActivityEvent(const MicActivityEvent& event) {
    std::string out = "{\"type\":\"mic-activity\",\"active\":";
    out += event.active ? "true" : "false";
    out += ",\"perProcess\":";
    out += event.perProcess ? "true" : "false";
    out += ",\"apps\":[";
    for (size_t i = 0; i < event.apps.size(); ++i) {
        const MicApp& a = event.apps[i];
        if (i) out += ',';
        out += "{\"pid\":";
        char buf[16];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.pid).ptr);
        auto field = [&out](const char* key, const std::optional<std::string>& v) {
            if (!v) return;
            out += ",\"";
            out += key;
            out += "\":";
            appendJSONString(out, *v);
        };
        field("bundleId", a.bundleId);
        field("name", a.name);
        field("appPath", a.appPath);
        field("path", a.path);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace orvo
