#include "camera/mask_cache.h"

#include <algorithm>
#include <new>

#include "camera/overlay_geometry.h"

namespace orvo {

MaskCache::MaskCache() { entries_.reserve(kMaxMaskCacheSize + 1); }

std::shared_ptr<const RoundedMask> MaskCache::mask(int width, int height) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->width != width || it->height != height) continue;
        std::rotate(it, it + 1, entries_.end());
        return entries_.back().mask;
    }
    if (width < 1 || height < 1) return nullptr;
    std::shared_ptr<const RoundedMask> drawn;
    try {
        drawn = std::make_shared<const RoundedMask>(width, height);
        entries_.push_back(Entry{width, height, maskKey(width, height), drawn});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (entries_.size() > kMaxMaskCacheSize) entries_.erase(entries_.begin());
    return drawn;
}

void MaskCache::clear() { entries_.clear(); }

std::vector<std::string> MaskCache::order() const {
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const Entry& e : entries_) keys.push_back(e.key);
    return keys;
}

}  // namespace orvo
