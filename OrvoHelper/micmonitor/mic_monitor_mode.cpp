// The process in microphone-monitor mode: the monitor alone, until standard input ends.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "micmonitor/mic_activity_monitor.h"
#include "micmonitor/mic_activity_writer.h"
#include "platform/log.h"

namespace orvo {

void MicActivityMonitor::runForever() {
    // A parent that closes our output must not kill us; end of input is how it says goodbye.
    signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<MicActivityService> service;
    try {
        service = makeMicActivityService();
    } catch (const std::exception& e) {
        recorderLog().error(std::string("Cannot start the microphone activity monitor: ") + e.what());
        _exit(1);
    }
    recorderLog().info(std::string("DEBUG: Microphone activity monitor starting, per process: ") +
                       (service->perProcess() ? "true" : "false"));
    MicActivityWriter out;
    MicActivityMonitor monitor(*service, [&out](const MicActivityEvent& e) { out.write(e); });
    monitor.start();

    // The input is never interpreted; it only tells when the parent is gone.
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    // At once, without clean-up and without another line.
    out.close();
    _exit(0);
}

}  // namespace orvo
