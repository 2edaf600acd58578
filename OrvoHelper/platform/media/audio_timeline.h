#pragma once
// Places audio blocks on the file's sample clock. The track starts at the session start: the
// first block lands exactly at its own time, with silence before it when it comes later (so the
// encoder's priming is trimmed by the file's edit list and players that skip empty edits stay in
// sync). After that the track advances by the samples written, so long recordings do not drift
// with timestamp jitter. A block that starts more than one AAC frame later than the count says
// (a block the caller dropped, a capture gap) gets silence before it, so what follows stays at
// its own time and in step with the video; one that starts more than a frame earlier (overlap)
// loses the part already covered. Smaller differences are jitter and are ignored.
#include <cstddef>
#include <cstdint>

namespace orvo::media {

class AudioTimeline {
public:
    static constexpr int64_t kTolerance = 1024;  // one AAC frame

    struct Placement {
        int64_t silence = 0;  // samples of silence to write before the block
        size_t skip = 0;      // leading samples of the block to drop
    };

    // `position`: the block's time in samples from the session start (may be negative).
    Placement place(int64_t position, size_t frames) {
        Placement p;
        if (!started_) {
            started_ = true;
            if (position > 0) p.silence = position;
            else p.skip = clampSkip(-position, frames);
        } else {
            int64_t drift = position - next_;
            if (drift > kTolerance) p.silence = drift;
            else if (drift < -kTolerance) p.skip = clampSkip(-drift, frames);
        }
        next_ += p.silence + int64_t(frames - p.skip);
        return p;
    }

    bool started() const { return started_; }
    int64_t nextSample() const { return next_; }  // where the next sample goes

private:
    static size_t clampSkip(int64_t skip, size_t frames) { return skip >= int64_t(frames) ? frames : size_t(skip); }

    bool started_ = false;
    int64_t next_ = 0;
};

}  // namespace orvo::media
