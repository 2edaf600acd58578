#pragma once
// BGRA pixel buffers and the pools that recycle them, so the frame path does not allocate
// once a pool is warm.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orvo/thread_annotations.h"

namespace orvo {

constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'

// Something made from a buffer's pixels and kept with them (an encoder's converted picture),
// so every user of one frame makes it only once.
class PixelBufferDerived {
public:
    virtual ~PixelBufferDerived() = default;
};

class PixelBuffer {
public:
    PixelBuffer(int width, int height);  // BGRA, rows padded to 64 bytes
    // Over memory someone else provides (shared with a display server, say); `release` frees
    // it when the buffer goes away.
    using Release = void (*)(uint8_t*);
    PixelBuffer(int width, int height, size_t bytesPerRow, uint8_t* data, Release release);
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytesPerRow() const { return stride_; }
    uint32_t pixelFormat() const { return kPixelFormatBGRA; }
    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    uint8_t* row(int y) { return data_.get() + size_t(y) * stride_; }
    const uint8_t* row(int y) const { return data_.get() + size_t(y) * stride_; }

    // The derived form is made by the first user that claims it; later users take it once it is
    // ready. A user that finds it still being made makes its own rather than wait, so a slow
    // thread never holds up another.
    enum class DerivedClaim { make, ready, busy };
    DerivedClaim claimDerived() const;
    // After `make`: the object to fill (kept across reuses for its memory), then publish, or
    // abandon on failure. Only the claimant touches it until it is published.
    std::unique_ptr<PixelBufferDerived>& derivedToMake() const { return derived_; }
    void publishDerived() const { derivedState_.store(kDerivedReady, std::memory_order_release); }
    void abandonDerived() const { derivedState_.store(kDerivedNone, std::memory_order_release); }
    // After `ready`: read-only.
    const PixelBufferDerived* derived() const { return derived_.get(); }
    // New pixels: what was derived from the old ones no longer holds. Only by the sole owner.
    void forgetDerived() { derivedState_.store(kDerivedNone, std::memory_order_relaxed); }

private:
    static constexpr uint8_t kDerivedNone = 0, kDerivedMaking = 1, kDerivedReady = 2;
    int width_;
    int height_;
    size_t stride_;
    std::unique_ptr<uint8_t[], Release> data_;
    mutable std::atomic<uint8_t> derivedState_{kDerivedNone};
    mutable std::unique_ptr<PixelBufferDerived> derived_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Hands out buffers of one size; a buffer returns to the pool when its last user drops it.
// Thread-safe. Never allocates once it holds as many buffers as are in flight at once.
class PixelBufferPool {
public:
    using Factory = std::function<PixelBufferRef()>;
    PixelBufferPool(int width, int height, size_t maxBuffers = 8);
    // New buffers come from `make` (which must give width x height) instead of the heap.
    PixelBufferPool(int width, int height, size_t maxBuffers, Factory make);
    int width() const { return width_; }
    int height() const { return height_; }
    // Null when all maxBuffers are in use.
    PixelBufferRef acquire();

private:
    int width_;
    int height_;
    size_t maxBuffers_;
    Factory make_;
    Mutex mutex_;
    std::vector<PixelBufferRef> buffers_ ORVO_GUARDED_BY(mutex_);
};

}  // namespace orvo
