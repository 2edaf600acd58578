#pragma once
// Rounded masks by bubble size, least recently used first, at most ten. Used by the compositor on
// the screen sample path; not thread-safe. A hit neither allocates nor frees.
#include <memory>
#include <string>
#include <vector>

#include "camera/rounded_mask.h"

namespace orvo {

class MaskCache {
public:
    static constexpr size_t kMaxMaskCacheSize = 10;

    MaskCache();
    // The mask for width x height: a hit moves its key to the end of the order; a miss draws it,
    // appends it and drops the least recently used one beyond ten. Null when drawing fails.
    std::shared_ptr<const RoundedMask> mask(int width, int height);
    void clear();

    // Keys ("288x162") from least to most recently used.
    std::vector<std::string> order() const;
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        int width;
        int height;
        std::string key;
        std::shared_ptr<const RoundedMask> mask;
    };
    std::vector<Entry> entries_;  // the order and the dictionary in one: front = least recent
};

}  // namespace orvo
