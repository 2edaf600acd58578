#pragma once
// The WebSocket preview: one connection (ws or wss, certificate and host name verified) that gets
// a JSON announcement each time it becomes ready, then one binary JPEG message per screen frame.
//
// Threads, all owned and joined: the capture thread only leaves the newest frame in a one-frame
// mailbox; "websocket.jpeg" encodes it (libjpeg-turbo, straight from the BGRA rows) into the
// 30-slot ring; "ws.stream.queue" runs the connection, its state changes, the reconnect timer
// and the 60 Hz sender that takes one frame from the ring per tick. Frames are dropped at the
// producer when the ring is full, never older frames. A failed connection is re-established
// after 1 s, then after twice the time since the previous attempt, at most 30 s, without limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvo/thread_annotations.h"
#include "streaming/circular_buffer.h"
#include "streaming/streaming_output.h"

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
    static constexpr int64_t kRingCapacity = 30;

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
    void abandon() override {}
    void processSampleBuffer(const SampleBuffer& sample, SampleKind kind) override;
    const char* statusMode() const override { return "websocket"; }

    int64_t framesSent() const { return framesSent_.load(std::memory_order_relaxed); }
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
    void senderTick(uint64_t generation);
    void scheduleReconnect();
    void reconnectTimerFired();

    void jpegLoop();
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
    std::optional<Clock::time_point> lastReconnectAttempt_;
    uint64_t senderGeneration_ = 0;

    Mutex reconnectLock_;
    bool isReconnecting_ ORVO_GUARDED_BY(reconnectLock_) = false;
    bool reconnectTimerPending_ ORVO_GUARDED_BY(reconnectLock_) = false;

    CircularBuffer<Bytes> frameQueue_{kRingCapacity};

    // The newest frame waiting for the JPEG thread.
    Mutex mailboxMutex_;
    std::condition_variable_any mailboxCv_;
    PixelBufferRef pendingFrame_ ORVO_GUARDED_BY(mailboxMutex_);
    bool jpegStop_ ORVO_GUARDED_BY(mailboxMutex_) = false;
    std::thread jpegThread_;

    std::atomic<bool> isConnected_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int64_t> bytesStreamed_{0};
    std::atomic<int64_t> framesSent_{0};
    std::atomic<int64_t> framesDropped_{0};
    std::atomic<int64_t> framesSkipped_{0};  // replaced in the mailbox before the encoder got to them
    Mutex stopMutex_;
    bool threadsStopped_ ORVO_GUARDED_BY(stopMutex_) = false;
};

}  // namespace orvo
