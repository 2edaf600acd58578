#include "platform/media/png_encoder.h"

#include <libyuv.h>
#include <spng.h>

#include <memory>

namespace orvo::media {
namespace {

// The "up" filter alone and zlib level 3. Measured on 900x506 RGBA against libspng's defaults
// (every filter tried per row, level 6): flat screen content with bars 13 ms / 16 KB instead of
// 82 ms / 8.5 KB; photo-like content with noise 59 ms / 482 KB instead of 250 ms / 465 KB.
// Thumbnails cross a local pipe, so time counts for more than bytes.
constexpr int kFilters = SPNG_FILTER_CHOICE_UP;
constexpr int kCompressionLevel = 3;

struct ContextDeleter {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

int appendTo(spng_ctx*, void* user, void* data, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return SPNG_IO_ERROR;
    }
    return 0;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodePNG(const PixelBuffer& image) {
    const int w = image.width(), h = image.height();
    if (w <= 0 || h <= 0) return std::nullopt;
    std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) return std::nullopt;
    std::vector<uint8_t> out;
    std::vector<uint8_t> row;
    try {
        out.reserve(size_t(w) * size_t(h) / 4 + 1024);  // screen content mostly compresses below a byte a pixel
        row.resize(size_t(w) * 4);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    spng_ihdr ihdr{};
    ihdr.width = uint32_t(w);
    ihdr.height = uint32_t(h);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_png_stream(ctx.get(), &appendTo, &out) || spng_set_ihdr(ctx.get(), &ihdr) ||
        spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kFilters) ||
        spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kCompressionLevel) ||
        spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE))
        return std::nullopt;
    // Row by row, so the RGBA copy never exceeds one row. libyuv's "ARGB" is BGRA in memory
    // order and its "ABGR" is RGBA.
    for (int y = 0; y < h; ++y) {
        libyuv::ARGBToABGR(image.row(y), int(image.bytesPerRow()), row.data(), int(row.size()), w, 1);
        int err = spng_encode_row(ctx.get(), row.data(), row.size());
        if (err == SPNG_EOI) break;
        if (err) return std::nullopt;
    }
    return out;
}

}  // namespace orvo::media
