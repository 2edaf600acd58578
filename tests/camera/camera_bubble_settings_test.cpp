// The camera state the sample path reads while commands change it: every snapshot is one whole
// change, never half of one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "camera/camera_bubble_settings.h"
#include "camera/camera_overlay.h"
#include "platform/synthetic/synthetic_platform.h"

namespace orvo {
namespace {

TEST(CameraBubbleSettings, ReadersSeeOnlyWholeChanges) {
    auto platform = synthetic::makeSyntheticPlatform(synthetic::defaultScene());
    auto overlay = std::make_shared<CameraOverlay>(platform->cameraCapture(), nullptr);
    CameraBubbleSettings settings;
    EXPECT_FALSE(settings.snapshot()->composites());
    EXPECT_EQ(settings.snapshot()->position, "bottomRight");
    EXPECT_EQ(settings.snapshot()->size, "small");

    // A toggle on sets overlay, flags and size together; a toggle off clears them together.
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto s = settings.snapshot();
            const bool on = s->overlay != nullptr;
            if (on != s->composites() || on != (s->size == "large")) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    // Until the reader has run alongside for a while, however the threads get scheduled.
    for (long i = 0; i < 20000 || reads.load() < 2000; ++i) {
        const bool on = i % 2 == 0;
        settings.update([&](CameraBubbleState& s) {
            s.overlay = on ? overlay : nullptr;
            s.includeCamera = on;
            s.isCameraEnabled = on;
            s.size = on ? "large" : "small";
        });
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // A snapshot taken before a change keeps what it saw.
    settings.update([&](CameraBubbleState& s) { s.overlay = overlay; });
    auto before = settings.snapshot();
    settings.update([&](CameraBubbleState& s) { s.overlay.reset(); });
    EXPECT_EQ(before->overlay, overlay);
    EXPECT_FALSE(settings.snapshot()->overlay);
}

}  // namespace
}  // namespace orvo
