// The one teardown of a recording, shared by stop, a failed start and shutdown; they differ only
// in the plan's limits, texts and what becomes of the writer and the mixer.
#include <cstdio>

#include "audio/microphone_capture.h"
#include "orvo/realtime_audio_mixer.h"
#include "platform/log.h"
#include "recorder/screen_recorder.h"

namespace orvo {
namespace {

void sendMixStats(ResponseSink& sink, const RealtimeAudioMixer::Stats& stats) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "Mic mix: delay %lldms, underruns %lld, resyncs %lld; echo cancellation: echo delay %lldms, "
                  "ERLE %.1fdB",
                  (long long)stats.micDelayMs, (long long)stats.underruns, (long long)stats.resyncs,
                  (long long)stats.echoDelayMs, stats.erleDb);
    sink.send(Response::debug(text));
}

}  // namespace

void ScreenRecorder::teardown(const std::shared_ptr<Recording>& session, const TeardownPlan& plan) {
    const bool shutdown = plan.path == TeardownPlan::Path::shutdown;
    const Logger& log = recorderLog();

    // 1. No level report after this.
    if (session) session->stopLevelMonitoring();
    // 2. Live streamers, each awaited in list order.
    if (shutdown) log.info("synchronousCleanup: Stopping streamers...");
    if (session) session->stopStreamers(plan.streamerStopLimit);
    // 3. Capture: no sample arrives once the streams have stopped.
    if (session) session->stopCapture(plan);
    // 4. The mixer's statistics, read before the microphone stops.
    std::shared_ptr<RealtimeAudioMixer> mixer = microphone_->mixer();
    std::optional<RealtimeAudioMixer::Stats> stats;
    if (plan.path == TeardownPlan::Path::stop && mixer) stats = mixer->currentStats();
    // 5. Microphone, with any reconnect sequence.
    if (shutdown) log.info("synchronousCleanup: Stopping mic engine...");
    microphone_->stop(true);
    // 6. Camera.
    if (shutdown) log.info("synchronousCleanup: Stopping camera...");
    if (session) session->stopCamera(plan);
    // 7. Nothing reaches the writer after this.
    if (session) session->closeLanes();
    // 8. Report and reset the mixer; only a stop keeps it for the next recording.
    if (stats) sendMixStats(*sink_, *stats);
    if (plan.keepMixer) {
        if (mixer) mixer->reset();
    } else {
        microphone_->dropMixer();
    }
    // 9. The file: finished at stop and shutdown (within the shutdown's deadline), abandoned
    // after a failed start.
    if (shutdown) log.info("synchronousCleanup: Finishing asset writer...");
    if (session) session->endWriter(plan);
    // 10. What the streamers still upload, within a bound: a remote peer never holds the stop.
    if (session) session->awaitStreamerDelivery(plan);
}

void ScreenRecorder::abandonStart(const std::shared_ptr<Recording>& session) {
    teardown(session, TeardownPlan::forFailedStart());
    becomeIdle();
    throw;
}

}  // namespace orvo
