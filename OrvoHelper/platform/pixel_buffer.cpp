#include "platform/pixel_buffer.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace orvo {

namespace {
void freeHeap(uint8_t* p) { std::free(p); }
}  // namespace

PixelBuffer::PixelBuffer(int width, int height)
    : width_(width), height_(height), stride_((size_t(width) * 4 + 63) & ~size_t(63)), data_(nullptr, freeHeap) {
    size_t bytes = stride_ * size_t(height > 0 ? height : 1);
    void* p = std::aligned_alloc(64, (bytes + 63) & ~size_t(63));
    if (!p) throw std::bad_alloc();
    data_.reset(static_cast<uint8_t*>(p));
}

PixelBuffer::PixelBuffer(int width, int height, size_t bytesPerRow, uint8_t* data, Release release)
    : width_(width), height_(height), stride_(bytesPerRow), data_(data, release) {}

PixelBuffer::DerivedClaim PixelBuffer::claimDerived() const {
    uint8_t state = kDerivedNone;
    if (derivedState_.compare_exchange_strong(state, kDerivedMaking, std::memory_order_acquire))
        return DerivedClaim::make;
    return state == kDerivedReady ? DerivedClaim::ready : DerivedClaim::busy;
}

PixelBufferPool::PixelBufferPool(int width, int height, size_t maxBuffers)
    : width_(width), height_(height), maxBuffers_(maxBuffers) {}

PixelBufferPool::PixelBufferPool(int width, int height, size_t maxBuffers, Factory make)
    : width_(width), height_(height), maxBuffers_(maxBuffers), make_(std::move(make)) {}

PixelBufferRef PixelBufferPool::acquire() {
    MutexLock lock(mutex_);
    // A buffer only the pool still references is free: nobody else can copy it concurrently.
    for (auto& b : buffers_)
        if (b.use_count() == 1) {
            // The last user's release of its reference happens-before our reuse of the memory.
            std::atomic_thread_fence(std::memory_order_acquire);
            b->forgetDerived();
            return b;
        }
    if (buffers_.size() >= maxBuffers_) return nullptr;
    PixelBufferRef fresh = make_ ? make_() : std::make_shared<PixelBuffer>(width_, height_);
    if (!fresh) return nullptr;
    buffers_.push_back(std::move(fresh));
    return buffers_.back();
}

}  // namespace orvo
