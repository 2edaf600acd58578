#include "platform/media_time.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace orvo {
namespace {

using i128 = __int128;

constexpr uint32_t kNonNumeric = CMTime::kPositiveInfinity | CMTime::kNegativeInfinity | CMTime::kIndefinite;

CMTime fromWide(i128 value, int64_t timescale, bool rounded) {
    // Shrink the timescale until the value fits 64 bits; exact in every case this system meets.
    while (timescale > std::numeric_limits<int32_t>::max() ||
           value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min()) {
        value = value / 2;
        timescale = timescale / 2;
        rounded = true;
        if (timescale == 0) return CMTime::invalid();
    }
    CMTime t = CMTime::make(int64_t(value), int32_t(timescale));
    if (rounded) t.flags |= CMTime::kHasBeenRounded;
    return t;
}

CMTime combine(const CMTime& a, const CMTime& b, bool subtract) {
    if (!a.isValid() || !b.isValid()) return CMTime::invalid();
    if (((a.flags | b.flags) & kNonNumeric) != 0) {
        CMTime t = CMTime::invalid();
        t.flags = CMTime::kValid | CMTime::kIndefinite;
        t.timescale = 1;
        return t;
    }
    if (a.timescale == b.timescale) {
        i128 v = subtract ? i128(a.value) - b.value : i128(a.value) + b.value;
        return fromWide(v, a.timescale, false);
    }
    int64_t ts = std::lcm<int64_t>(a.timescale, b.timescale);
    if (ts > std::numeric_limits<int32_t>::max()) {
        // Fall back to the finer timescale, rounding the other operand to it.
        int32_t fine = std::max(a.timescale, b.timescale);
        auto rescale = [fine](const CMTime& t) {
            i128 num = i128(t.value) * fine;
            i128 q = num / t.timescale, r = num % t.timescale;
            if (2 * (r < 0 ? -r : r) >= t.timescale) q += (num < 0 ? -1 : 1);
            return q;
        };
        i128 v = subtract ? rescale(a) - rescale(b) : rescale(a) + rescale(b);
        return fromWide(v, fine, true);
    }
    i128 va = i128(a.value) * (ts / a.timescale);
    i128 vb = i128(b.value) * (ts / b.timescale);
    return fromWide(subtract ? va - vb : va + vb, ts, false);
}

}  // namespace

CMTime CMTime::fromSeconds(double seconds, int32_t timescale) {
    if (!std::isfinite(seconds) || timescale <= 0) return invalid();
    return make(int64_t(std::llround(seconds * timescale)), timescale);
}

double CMTime::seconds() const {
    if (!isValid()) return std::numeric_limits<double>::quiet_NaN();
    if (flags & kPositiveInfinity) return std::numeric_limits<double>::infinity();
    if (flags & kNegativeInfinity) return -std::numeric_limits<double>::infinity();
    if (flags & kIndefinite) return std::numeric_limits<double>::quiet_NaN();
    return double(value) / double(timescale);
}

CMTime operator+(const CMTime& a, const CMTime& b) { return combine(a, b, false); }
CMTime operator-(const CMTime& a, const CMTime& b) { return combine(a, b, true); }
CMTime operator-(const CMTime& a) { return combine(CMTime::make(0, a.isValid() ? a.timescale : 1), a, true); }

CMTime operator*(const CMTime& a, int64_t factor) {
    if (!a.isNumeric()) return a;
    return fromWide(i128(a.value) * factor, a.timescale, false);
}

std::strong_ordering operator<=>(const CMTime& a, const CMTime& b) {
    if (!a.isValid() || !b.isValid()) return a.isValid() <=> b.isValid();
    i128 l = i128(a.value) * b.timescale;
    i128 r = i128(b.value) * a.timescale;
    return l <=> r;
}

bool operator==(const CMTime& a, const CMTime& b) { return (a <=> b) == std::strong_ordering::equal; }

}  // namespace orvo
