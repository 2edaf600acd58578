#include "platform/wayland/wayland_outputs.h"

#include <wayland-client.h>

#include <memory>

#include "platform/platform_error.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace orvo::wayland {
namespace {

struct OutputState {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    Output info;
    bool hasLogicalSize = false;
};

struct Registry {
    std::vector<std::unique_ptr<OutputState>> outputs;
    zxdg_output_manager_v1* manager = nullptr;
};

void outputGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {}
void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
    auto* s = static_cast<OutputState*>(data);
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        s->info.pixelWidth = width;
        s->info.pixelHeight = height;
    }
}
void outputDone(void*, wl_output*) {}
void outputScale(void*, wl_output*, int32_t) {}
void outputName(void*, wl_output*, const char*) {}
void outputDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone, outputScale, outputName,
                                            outputDescription};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* s = static_cast<OutputState*>(data);
    s->info.x = x;
    s->info.y = y;
}
void xdgSize(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
    auto* s = static_cast<OutputState*>(data);
    s->info.logicalWidth = w;
    s->info.logicalHeight = h;
    s->hasLogicalSize = true;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void* data, zxdg_output_v1*, const char* name) { static_cast<OutputState*>(data)->info.name = name; }
void xdgDescription(void* data, zxdg_output_v1*, const char* d) {
    static_cast<OutputState*>(data)->info.description = d;
}
const zxdg_output_v1_listener kXdgListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* r = static_cast<Registry*>(data);
    if (std::string_view(interface) == wl_output_interface.name) {
        auto s = std::make_unique<OutputState>();
        s->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
        wl_output_add_listener(s->output, &kOutputListener, s.get());
        r->outputs.push_back(std::move(s));
    } else if (std::string_view(interface) == zxdg_output_manager_v1_interface.name) {
        r->manager = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

struct DisplayCloser {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

}  // namespace

bool compositorAnswers() {
    std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
    return display && wl_display_roundtrip(display.get()) >= 0;
}

std::vector<Output> queryOutputs() {
    std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
    if (!display) throw PlatformError("Cannot connect to the Wayland compositor", "Wayland", 1);
    Registry r;
    wl_registry* registry = wl_display_get_registry(display.get());
    wl_registry_add_listener(registry, &kRegistryListener, &r);
    if (wl_display_roundtrip(display.get()) < 0 || wl_display_roundtrip(display.get()) < 0)
        throw PlatformError("The Wayland compositor closed the connection", "Wayland", 2);
    if (r.manager) {
        for (auto& s : r.outputs) {
            s->xdg = zxdg_output_manager_v1_get_xdg_output(r.manager, s->output);
            zxdg_output_v1_add_listener(s->xdg, &kXdgListener, s.get());
        }
        if (wl_display_roundtrip(display.get()) < 0)
            throw PlatformError("The Wayland compositor closed the connection", "Wayland", 2);
    }
    std::vector<Output> out;
    for (auto& s : r.outputs) {
        if (!s->hasLogicalSize) {  // no xdg_output: the logical size is the mode
            s->info.logicalWidth = s->info.pixelWidth;
            s->info.logicalHeight = s->info.pixelHeight;
        }
        out.push_back(s->info);
        if (s->xdg) zxdg_output_v1_destroy(s->xdg);
        wl_output_destroy(s->output);
    }
    if (r.manager) zxdg_output_manager_v1_destroy(r.manager);
    wl_registry_destroy(registry);
    return out;
}

}  // namespace orvo::wayland
