/* Echo cancellation bridge: plain C interface over the audio processing library.
 *
 * One handle wraps one processor configured for echo cancellation and a high-pass
 * filter, nothing else. Frames are 10 ms long (rate / 100 frames per channel).
 * Per 10 ms: first the render (far-end, loudspeaker) frame, then the capture
 * (near-end, microphone) frame of the same moment. The handle finds how much later
 * the render frames' echo reaches the capture frames (0 to 1000 ms) from the signals
 * themselves, and follows it when it changes.
 *
 * The bridge holds no lock: the caller serialises every call on one handle.
 * Different handles are independent. Nothing here throws.
 */
#ifndef ORVO_AEC_H
#define ORVO_AEC_H

#include <stdint.h>

#if defined(__GNUC__)
#define ORVO_AEC_EXPORT __attribute__((visibility("default")))
#else
#define ORVO_AEC_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orvo_aec orvo_aec;

typedef struct orvo_aec_stats {
  int32_t delay_ms; /* echo path delay estimate (render to capture), -1 when not available */
  double erle_db;   /* echo return loss enhancement, NaN when not available */
} orvo_aec_stats;

/* Returned by the processing functions for a null handle or null data. */
#define ORVO_AEC_NULL_POINTER (-5)

/* rate: 8000, 16000, 32000 or 48000; channel counts: 1 or 2. Null when refused. */
ORVO_AEC_EXPORT orvo_aec* orvo_aec_create(int32_t sample_rate, int32_t render_channels,
                                          int32_t capture_channels);
ORVO_AEC_EXPORT void orvo_aec_destroy(orvo_aec* aec);
/* Frames per channel in one 10 ms frame; 0 for a null handle. */
ORVO_AEC_EXPORT int32_t orvo_aec_frame_size(const orvo_aec* aec);
/* Deinterleaved float frames in [-1, 1], one pointer per channel. The render frame is
 * only analysed, never modified; the capture frame is replaced by its cleaned form. */
ORVO_AEC_EXPORT int32_t orvo_aec_analyze_render(orvo_aec* aec, const float* const* channels);
ORVO_AEC_EXPORT int32_t orvo_aec_process_capture(orvo_aec* aec, float* const* channels);
/* Interleaved 16-bit frames. */
ORVO_AEC_EXPORT int32_t orvo_aec_analyze_render_s16(orvo_aec* aec, const int16_t* interleaved);
ORVO_AEC_EXPORT int32_t orvo_aec_process_capture_s16(orvo_aec* aec, int16_t* interleaved);
/* Always writes the record when it is given: -1 / NaN for what is not known yet. */
ORVO_AEC_EXPORT void orvo_aec_get_stats(orvo_aec* aec, orvo_aec_stats* stats);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_AEC_H */
