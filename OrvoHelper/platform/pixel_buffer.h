#pragma once
// BGRA pixel buffers and the pools that recycle them, so the frame path does not allocate
// once a pool is warm.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvo {

constexpr uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'

class PixelBuffer {
public:
    PixelBuffer(int width, int height);  // BGRA, rows padded to 64 bytes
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

private:
    struct FreeDeleter { void operator()(uint8_t* p) const; };
    int width_;
    int height_;
    size_t stride_;
    std::unique_ptr<uint8_t[], FreeDeleter> data_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Hands out buffers of one size; a buffer returns to the pool when its last user drops it.
// Thread-safe. Never allocates once it holds as many buffers as are in flight at once.
class PixelBufferPool {
public:
    PixelBufferPool(int width, int height, size_t maxBuffers = 8);
    int width() const { return width_; }
    int height() const { return height_; }
    // Null when all maxBuffers are in use.
    PixelBufferRef acquire();

private:
    int width_;
    int height_;
    size_t maxBuffers_;
    std::mutex mutex_;
    std::vector<PixelBufferRef> buffers_;
};

}  // namespace orvo
