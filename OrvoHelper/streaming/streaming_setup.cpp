/*
 * Turns a stream mode into running streamers and reads the status of the first one. Each branch of
 * setupStreaming() creates a streamer, starts it and only then appends it, so an exception from a
 * start leaves the list with just those already running. The list's order matters, because
 * streamStatus() looks only at its front.
 */
#include "streaming/streaming_setup.h"

#include <cstdio>

#include "platform/log.h"
#include "streaming/decimal_text.h"
#include "streaming/hls_segment_manager.h"
#include "streaming/websocket_streamer.h"

namespace orvo {
namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty, or the loop would keep finding matches.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string totalActive(const std::vector<std::shared_ptr<StreamingOutput>>& streamers) {
    return "Total streamers active: " + std::to_string(streamers.size());
}

}  // namespace

std::string hlsURLForBothMode(std::string url) {
    replaceAll(url, "ws://", "http://");
    replaceAll(url, "wss://", "https://");
    return url;
}

void setupStreaming(Executor& executor, const std::string& url, const std::string& mode,
                    std::optional<int64_t> segmentDuration, const StreamingDiagnostics& diagnostics,
                    std::vector<std::shared_ptr<StreamingOutput>>& streamers) {
    const Logger& log = recorderLog();
    log.info("Setting up streaming - mode: " + mode + ", url: " + url);
    const double duration = segmentDuration ? double(*segmentDuration) : kDefaultSegmentDuration;

    if (mode == "websocket") {
        auto ws = std::make_shared<WebSocketStreamer>(url);
        ws->connect();  // a failure drops the streamer here, unstopped
        streamers.push_back(ws);
        log.info("WebSocket streamer started");
        log.info(totalActive(streamers));
    } else if (mode == "hls") {
        diagnostics.debug("Creating HLS manager for " + url + " with " + shortestDecimalText(duration) + "s segments");
        auto hls = std::make_shared<HLSSegmentManager>(executor, url, duration, diagnostics);
        diagnostics.debug("Starting HLS manager...");
        hls->start();
        streamers.push_back(hls);
        char text[96];
        // snprintf never writes past the buffer and would cut a longer text; a duration of 5 is
        // logged as "5.000000s".
        std::snprintf(text, sizeof text, "HLS streamer started with segment duration: %fs", duration);
        log.info(text);
        diagnostics.debug("HLS streamer started successfully");
        log.info(totalActive(streamers));
    } else if (mode == "both") {
        // Added first, so with an initially empty list the reported status is the WebSocket's. If
        // connect() throws, no HLS manager is created.
        auto ws = std::make_shared<WebSocketStreamer>(url);
        ws->connect();
        streamers.push_back(ws);
        auto hls = std::make_shared<HLSSegmentManager>(executor, hlsURLForBothMode(url), duration, diagnostics);
        hls->start();
        streamers.push_back(hls);
        log.info("Both streamers started");
        log.info(totalActive(streamers));
    } else {
        throw InvalidStreamMode();
    }
}

std::optional<StreamStatusValues> streamStatus(const std::vector<std::shared_ptr<StreamingOutput>>& streamers) {
    if (streamers.empty() || !streamers.front()) return std::nullopt;
    const StreamingOutput& first = *streamers.front();
    return StreamStatusValues{first.statusMode(), first.isConnected(), first.bytesStreamed()};
}

}  // namespace orvo
