#include "platform/wayland/wayland_platform.h"

#include <cstdlib>
#include <cstring>

#include "platform/linux/desktop_platform.h"
#include "platform/linux/pulse_context.h"
#include "platform/linux/pulse_device_services.h"
#include "platform/linux/v4l2_camera.h"
#include "platform/linux/v4l2_camera_devices.h"
#include "platform/platform_error.h"
#include "platform/wayland/wayland_capture.h"
#include "platform/wayland/wayland_outputs.h"

namespace orvo {

std::shared_ptr<Platform> makeWaylandPlatform(Executor& executor) {
    return std::make_shared<DesktopPlatform<wayland::WaylandCaptureService, wayland::WaylandScreenshots>>("wayland",
                                                                                                      executor);
}

bool waylandSessionDetected() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}

bool waylandPlatformAvailable() {
    return wayland::compositorAnswers() && pulse::serverAnswers(std::chrono::milliseconds(1000));
}

}  // namespace orvo
