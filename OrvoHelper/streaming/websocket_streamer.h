#pragma once
// The WebSocket preview: one connection (ws or wss, certificate and host name verified) that gets
// a JSON announcement each time it becomes ready, then one binary JPEG message per screen frame.
//
// One thread, owned and joined: the capture thread only leaves the newest frame in a one-frame
// mailbox and posts to "ws.stream.queue", which runs the connection, its state changes, the
// reconnect timer, and the frames: a frame is encoded (libjpeg-turbo, straight from the BGRA rows)
// only when the socket can take it, at most 60 a second, so a slow peer costs neither encoding
// nor memory; a frame replaced in the mailbox is dropped (the newest wins). A failed connection is
// re-established after 1 s, then after twice the time since the previous attempt, at most 30 s,
// without limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/media/jpeg_encoder.h"
#include "streaming/streaming_output.h"
#include "streaming/with_timeout.h"

namespace orvo {

class WebSocketStreamer final : public StreamingOutput {
public:
    using Clock = std::chrono::steady_clock;
    using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

    struct Options {
        double connectTimeoutSeconds = 10;
    };

    // The announcement sent after every connect. Its numbers are fixed; they do not describe the
    // frames that follow.
    static constexpr const char* kAnnouncement =
        R"({"type":"stream_start","codec":"h264","width":1920,"height":1080,"fps":30})";

    // Command task. Starts the streamer's threads; makes no connection.
    explicit WebSocketStreamer(std::string url);
    WebSocketStreamer(std::string url, Options options);
    // Stops if stop was not called (a streamer released after a failed connect).
    ~WebSocketStreamer() override;

    bool isConnected() const override { return isConnected_.load(std::memory_order_relaxed); }
    int64_t bytesStreamed() const override { return bytesStreamed_.load(std::memory_order_relaxed); }
    void start() override { connect(); }
    // Command task; blocks until the connection is ready. Throws the URL error "bad URL" for a URL
    // without host (before any connection is made), or "timed out" when not ready in time.
    void connect();
    // Cancels a pending reconnect and the connection, and ends the streamer's threads. Idempotent.
    void stop() override;
    void awaitDelivery(std::chrono::steady_clock::duration) override {}  // frames are never waited for
    void abandon() override {}
    void processSampleBuffer(const SampleBuffer& sample, SampleKind kind) override;
    const char* statusMode() const override { return "websocket"; }

    int64_t framesSent() const { return framesSent_.load(std::memory_order_relaxed); }
    // Frames a newer one replaced before the socket could take them.
    int64_t framesDropped() const { return framesDropped_.load(std::memory_order_relaxed); }

    // The reconnect delay in seconds: 1 the first time, then twice the time since the previous
    // computation, at most 30. `last` is the previous computation's time and is updated.
    static double calculateReconnectDelay(std::optional<Clock::time_point>& last, Clock::time_point now);

private:
    class Connection;
    template <class Stream>
    class Session;
    struct Io;  // the Asio context, timers and TLS context of the connection thread

    // Connection thread only.
    void startConnection();
    void handleReady(Connection* connection);
    void handleFailed(Connection* connection, const std::string& description);
    void sendData(Bytes bytes, bool text);
    void startFrameProcessor();
    void sendFrameIfRoom();
    void scheduleReconnect();
    void reconnectTimerFired();

    void shutDown();

    const std::string url_;
    const Options options_;
    std::unique_ptr<Io> io_;

    // Where to connect; written by connect() before it posts to the connection thread.
    struct Target {
        std::string host;
        int port = 80;
        bool tls = false;
    };
    Target target_;  // connection thread (handed over by post)

    // Connection thread only.
    std::shared_ptr<Connection> connection_;
    std::function<void(Outcome<bool>)> onReady_;  // the waiting connect(), told once
    std::optional<Clock::time_point> lastReconnectAttempt_;
    uint64_t senderGeneration_ = 0;
    std::optional<Clock::time_point> lastSend_;
    bool senderArmed_ = false;
    media::JpegEncoder jpeg_;

    Mutex reconnectLock_;
    bool isReconnecting_ ORVO_GUARDED_BY(reconnectLock_) = false;
    bool reconnectTimerPending_ ORVO_GUARDED_BY(reconnectLock_) = false;

    // The newest frame, waiting for the socket.
    Mutex mailboxMutex_;
    PixelBufferRef pendingFrame_ ORVO_GUARDED_BY(mailboxMutex_);

    std::atomic<bool> isConnected_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> bytesStreamed_{0};
    std::atomic<int64_t> framesSent_{0};
    std::atomic<int64_t> framesDropped_{0};
    Mutex stopMutex_;
    bool threadsStopped_ ORVO_GUARDED_BY(stopMutex_) = false;
};

}  // namespace orvo
