// The screen sample path allocates nothing once warm: counts every malloc-family call and
// operator new made by the compositing thread while the camera keeps delivering frames. A binary
// of its own, since it replaces the allocator entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "camera/camera_compositor.h"
#include "camera/camera_overlay.h"
#include "camera_test_support.h"
#include "platform/synthetic/camera_pattern.h"
#include "platform/synthetic/synthetic_platform.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;

inline void note() {
    if (counting) ++allocations;
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
    note();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    note();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    note();
    return __libc_realloc(p, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    note();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;
}
}

void* operator new(size_t size) {
    note();
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }

namespace orvo {
namespace {

// The camera's side is played by the test, frame by frame, so the steady state is exact: every
// composite sees a fresh camera frame already scaled to the bubble.
void deliver(CameraOverlay& overlay, int64_t index) {
    PixelBufferRef buffer = overlay.bufferForFrame(1280, 720);
    ASSERT_TRUE(buffer);
    synthetic::drawCameraPattern(*buffer, 1280, 720, index, 30);
    overlay.didOutputFrame(std::move(buffer), 1280, 720);
}

TEST(CompositorAllocations, NoneOnceWarm) {
    auto platform = synthetic::makeSyntheticPlatform(synthetic::defaultScene());
    CameraOverlay overlay(platform->cameraCapture(), nullptr);
    CameraCompositor compositor;
    std::vector<PixelBufferRef> screens;
    for (int i = 0; i < 3; ++i) screens.push_back(testing::solidFrame(1920, 1080, {uint8_t(i), 40, 80, 255}));

    for (const char* size : {"small", "large"}) {
        SCOPED_TRACE(size);
        std::vector<PixelBufferRef> downstream;  // the writer holding a few frames
        long counted = 0;
        // The first round warms up: the first composite asks the camera for the bubble size, the
        // next frames come scaled, the output pool grows to what is in flight. The second counts.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 60; ++i) {
                deliver(overlay, 100 * round + i);
                counting = round == 1;
                allocations = 0;
                PixelBufferRef out = compositor.compositeFrames(screens[i % 3], &overlay, size, "bottomRight");
                counting = false;
                counted += allocations;
                ASSERT_TRUE(out);
                ASSERT_NE(out, screens[i % 3]);
                if (downstream.size() == 3) downstream.erase(downstream.begin());
                downstream.push_back(std::move(out));
            }
        }
        EXPECT_EQ(counted, 0);
    }
}

}  // namespace
}  // namespace orvo
