#include "control/response.h"

#include <charconv>
#include <cmath>

namespace orvo {

namespace {

class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void close() { out_.push_back('}'); }

    void key(const char* name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_ += name;
        out_ += "\":";
    }
    void string(const char* name, const std::string& v) { key(name); appendJSONString(out_, v); }
    void integer(const char* name, int64_t v) {
        key(name);
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    void boolean(const char* name, bool v) { key(name); out_ += v ? "true" : "false"; }
    template <typename F>
    bool number(const char* name, F v) {
        if (!std::isfinite(v)) return false;
        key(name);
        char buf[40];
        // Shortest text that reads back as the same value.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
        return true;
    }

private:
    std::string& out_;
    bool first_ = true;
};

template <typename T, typename F>
void array(std::string& out, ObjectWriter& w, const char* name, const std::vector<T>& items, F each) {
    w.key(name);
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        ObjectWriter o(out);
        each(o, items[i]);
        o.close();
    }
    out.push_back(']');
}

}  // namespace

std::optional<std::string> encodeResponse(const Response& r) {
    std::string out;
    out.reserve(64);
    ObjectWriter w(out);
    w.string("type", r.type);
    if (r.state) w.string("state", *r.state);
    if (r.file) w.string("file", *r.file);
    if (r.rms && !w.number("rms", *r.rms)) return std::nullopt;
    if (r.peak && !w.number("peak", *r.peak)) return std::nullopt;
    if (r.micRms && !w.number("micRms", *r.micRms)) return std::nullopt;
    if (r.micPeak && !w.number("micPeak", *r.micPeak)) return std::nullopt;
    if (r.error) w.string("error", *r.error);
    if (r.displays)
        array(out, w, "displays", *r.displays, [](ObjectWriter& o, const DisplayInfo& d) {
            o.integer("id", d.id);
            o.integer("width", d.width);
            o.integer("height", d.height);
            o.string("name", d.name);
        });
    if (r.windows)
        array(out, w, "windows", *r.windows, [](ObjectWriter& o, const WindowInfo& d) {
            o.integer("id", d.id);
            o.string("title", d.title);
            o.string("ownerName", d.ownerName);
        });
    if (r.audioDevices)
        array(out, w, "audioDevices", *r.audioDevices, [](ObjectWriter& o, const AudioDeviceInfo& d) {
            o.string("id", d.id);
            o.string("name", d.name);
            o.boolean("isInput", d.isInput);
        });
    if (r.videoDevices)
        array(out, w, "videoDevices", *r.videoDevices, [](ObjectWriter& o, const VideoDeviceInfo& d) {
            o.string("id", d.id);
            o.string("name", d.name);
        });
    if (r.enabled) w.boolean("enabled", *r.enabled);
    if (r.cameraDeviceId) w.string("cameraDeviceId", *r.cameraDeviceId);
    if (r.thumbnail) w.string("thumbnail", *r.thumbnail);
    if (r.streamStatus) {
        const StreamStatus& s = *r.streamStatus;
        w.key("streamStatus");
        ObjectWriter o(out);
        o.string("mode", s.mode);
        o.boolean("connected", s.connected);
        o.integer("bytesStreamed", s.bytesStreamed);
        if (s.segmentsUploaded) o.integer("segmentsUploaded", *s.segmentsUploaded);
        if (s.latency && !o.number("latency", *s.latency)) return std::nullopt;
        o.close();
    }
    if (r.highlightState) w.string("highlightState", *r.highlightState);
    w.close();
    return out;
}

}  // namespace orvo
