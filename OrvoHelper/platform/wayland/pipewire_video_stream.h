#pragma once
// The consumer of one portal stream on libpipewire: its own pw_thread_loop ("orvo.pipewire"),
// shared-memory buffers in BGRx/BGRA/RGBx/RGBA (DMA-BUF declined), the stride and the crop
// region honoured, the cursor drawn from the stream's metadata when the compositor does not
// embed it. Every buffer the compositor sends becomes one complete frame, stamped with the
// buffer's own time on the host clock; no buffer means nothing changed, so nothing is sent.
#include <functional>
#include <memory>
#include <string>

#include "platform/capture_service.h"

namespace orvo::wayland {

class PipeWireVideoStream {
public:
    using Deliver = std::function<void(const SampleBuffer&)>;
    using Failed = std::function<void(const std::string&)>;

    // Frames are width x height BGRA (the source is scaled when its size differs). `deliver`
    // and `failed` run on the loop thread; `failed` at most once.
    PipeWireVideoStream(int width, int height, CMTime frameInterval, bool drawCursorFromMetadata, Deliver deliver,
                        Failed failed);
    ~PipeWireVideoStream();  // stops; not on the loop thread

    // Takes `remoteFd`, connects to `nodeID` and blocks until the format is agreed; throws
    // PlatformError.
    void start(int remoteFd, uint32_t nodeID);
    // Blocks until no frame is being or will be delivered. Not on the loop thread.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::wayland
