#pragma once
// Media time as an exact rational: value / timescale seconds.
#include <compare>
#include <cstdint>

namespace orvo {

struct CMTime {
    enum Flags : uint32_t { kValid = 1u << 0, kHasBeenRounded = 1u << 1, kPositiveInfinity = 1u << 2,
                            kNegativeInfinity = 1u << 3, kIndefinite = 1u << 4 };

    int64_t value = 0;
    int32_t timescale = 0;
    uint32_t flags = 0;
    int64_t epoch = 0;

    static constexpr CMTime make(int64_t value, int32_t timescale) {
        return CMTime{value, timescale, timescale > 0 ? uint32_t(kValid) : 0u, 0};
    }
    static constexpr CMTime zero() { return make(0, 1); }
    static constexpr CMTime invalid() { return CMTime{}; }
    // Rounds to the nearest tick of `timescale`.
    static CMTime fromSeconds(double seconds, int32_t timescale);

    constexpr bool isValid() const { return (flags & kValid) != 0 && timescale > 0; }
    constexpr bool isNumeric() const {
        return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0;
    }
    double seconds() const;
};

// Exact unless the common timescale overflows 32 bits; then rounded to the larger timescale's
// multiple and flagged kHasBeenRounded.
CMTime operator+(const CMTime& a, const CMTime& b);
CMTime operator-(const CMTime& a, const CMTime& b);
CMTime operator-(const CMTime& a);
CMTime operator*(const CMTime& a, int64_t factor);
// Invalid times order before every valid time; equal rationals compare equal.
std::strong_ordering operator<=>(const CMTime& a, const CMTime& b);
bool operator==(const CMTime& a, const CMTime& b);

}  // namespace orvo
