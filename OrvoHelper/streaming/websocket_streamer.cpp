#include "streaming/websocket_streamer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <utility>
#include <future>
#include <type_traits>

#include "platform/media/jpeg_encoder.h"
#include "platform/worker_thread.h"
#include "streaming/stream_url.h"
#include "streaming/streaming_log.h"
#include "streaming/url_error.h"
#include "streaming/with_timeout.h"

namespace orvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::nanoseconds kSendInterval{16666667};  // 1/60 s: at most 60 frames a second
// Messages handed to the socket and not yet written. A frame is encoded only when fewer wait, so a
// slow peer costs no encoding and no memory: the newest frame waits, older ones are dropped.
constexpr size_t kMaxUnsentMessages = 1;

}  // namespace

struct WebSocketStreamer::Io {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    asio::ssl::context tls{asio::ssl::context::tls_client};
    asio::steady_timer reconnectTimer{context};
    asio::steady_timer senderTimer{context};
    WorkerThread thread;  // runs `context`; stopped after the context is
};

// One connection attempt and, once ready, the connection itself. Lives on the connection thread.
class WebSocketStreamer::Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    virtual void send(Bytes bytes, bool text) = 0;
    virtual size_t unsentMessages() const = 0;
    // Ends the connection without a report to the streamer.
    virtual void cancel() = 0;
};

template <class Stream>
class WebSocketStreamer::Session final : public WebSocketStreamer::Connection {
    static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    Session(WebSocketStreamer& owner, Io& io, Target target)
        : owner_(owner), resolver_(io.context), ws_(makeStream(io)), target_(std::move(target)) {}

    void start() override {
        auto self = shared();
        resolver_.async_resolve(target_.host, std::to_string(target_.port),
                                [self](beast::error_code ec, tcp::resolver::results_type results) {
                                    if (ec) return self->fail(ec);
                                    self->connectTo(results);
                                });
    }

    void send(Bytes bytes, bool text) override {
        if (done_) return;
        outbox_.push_back({std::move(bytes), text});
        if (!writing_) writeNext();
    }

    size_t unsentMessages() const override { return outbox_.size(); }

    void cancel() override {
        done_ = true;
        resolver_.cancel();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    struct Outgoing {
        Bytes bytes;
        bool text;
    };

    static Stream makeStream(Io& io) {
        if constexpr (kTLS) return Stream(io.context, io.tls);
        else return Stream(io.context);
    }

    std::shared_ptr<Session> shared() { return std::static_pointer_cast<Session>(shared_from_this()); }

    void connectTo(const tcp::resolver::results_type& results) {
        auto self = shared();
        beast::get_lowest_layer(ws_).async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->fail(ec);
            if constexpr (kTLS) self->tlsHandshake();
            else self->upgrade();
        });
    }

    void tlsHandshake() {
        if constexpr (kTLS) {
            SSL* ssl = ws_.next_layer().native_handle();
            beast::error_code ec;
            const auto address = asio::ip::make_address(target_.host, ec);
            // The certificate must name this host (or address): chain and name are both checked.
            if (ec) {
                SSL_set_tlsext_host_name(ssl, target_.host.c_str());
                SSL_set1_host(ssl, target_.host.c_str());
            } else {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.to_string().c_str());
            }
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
            auto self = shared();
            ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [self](beast::error_code ec) {
                if (ec) return self->fail(ec);
                self->upgrade();
            });
        }
    }

    void upgrade() {
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "OrvoHelper"); }));
        ws_.auto_fragment(false);  // every message goes out as one final frame
        const bool defaultPort = target_.port == (kTLS ? 443 : 80);
        std::string host = target_.host.find(':') != std::string::npos ? "[" + target_.host + "]" : target_.host;
        if (!defaultPort) host += ":" + std::to_string(target_.port);
        auto self = shared();
        ws_.async_handshake(host, "/", [self](beast::error_code ec) {
            if (ec) return self->fail(ec);
            if (self->done_) return;
            self->owner_.handleReady(self.get());
            self->readLoop();
        });
    }

    // Reading keeps the connection serviced: pings are answered and a close or drop is noticed.
    void readLoop() {
        auto self = shared();
        ws_.async_read(readBuffer_, [self](beast::error_code ec, size_t) {
            if (ec) return self->fail(ec);
            self->readBuffer_.clear();
            self->readLoop();
        });
    }

    void writeNext() {
        writing_ = true;
        ws_.text(outbox_.front().text);
        auto self = shared();
        ws_.async_write(asio::buffer(*outbox_.front().bytes), [self](beast::error_code ec, size_t) {
            // Only a message the socket took whole counts: one cut off by a drop was not streamed.
            if (!ec)
                self->owner_.bytesStreamed_.fetch_add(int64_t(self->outbox_.front().bytes->size()),
                                                      std::memory_order_relaxed);
            self->outbox_.pop_front();
            self->writing_ = false;
            if (!self->outbox_.empty() && !self->done_) self->writeNext();
            else if (!self->done_) self->owner_.sendFrameIfRoom();  // the socket can take the next frame
        });
    }

    void fail(beast::error_code ec) {
        if (done_) return;
        done_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        owner_.handleFailed(this, ec.message());
    }

    WebSocketStreamer& owner_;
    tcp::resolver resolver_;
    websocket::stream<Stream> ws_;
    const Target target_;
    beast::flat_buffer readBuffer_;
    std::deque<Outgoing> outbox_;
    bool writing_ = false;
    bool done_ = false;
};

WebSocketStreamer::WebSocketStreamer(std::string url) : WebSocketStreamer(std::move(url), Options{}) {}

WebSocketStreamer::WebSocketStreamer(std::string url, Options options)
    : url_(std::move(url)), options_(options), io_(std::make_unique<Io>()) {
    // OpenSSL's default trust store, or the one SSL_CERT_FILE / SSL_CERT_DIR name.
    beast::error_code ec;
    io_->tls.set_default_verify_paths(ec);
    io_->tls.set_verify_mode(asio::ssl::verify_peer);
    // Lowered: it encodes the JPEG frames.
    io_->thread.start("ws.stream.queue", [this] { io_->context.run(); }, kStreamingThreadNice);
}

WebSocketStreamer::~WebSocketStreamer() { stop(); }

double WebSocketStreamer::calculateReconnectDelay(std::optional<Clock::time_point>& last, Clock::time_point now) {
    if (!last) {
        last = now;
        return 1.0;
    }
    const double since = std::chrono::duration<double>(now - *last).count();
    last = now;
    return std::min(2 * since, 30.0);
}

void WebSocketStreamer::connect() {
    const auto url = parseStreamURL(url_);
    if (!url || url->host.empty()) throw urlError(URLErrorCode::badURL);
    // Only host and port are used; path, query and user information are not sent.
    Target target;
    target.host = url->host;
    target.tls = url->scheme == "wss";
    target.port = url->port.value_or(target.tls ? 443 : 80);
    Completion<Outcome<bool>> ready;
    asio::post(io_->context, [this, target, set = ready.setter()] {
        target_ = target;
        onReady_ = set;
        startConnection();
    });
    withTimeout(options_.connectTimeoutSeconds, ready);
}

void WebSocketStreamer::startConnection() {
    if (stopped_.load()) return;
    if (connection_) connection_->cancel();  // a replaced connection reports nothing more
    if (target_.tls)
        connection_ = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, *io_, target_);
    else
        connection_ = std::make_shared<Session<beast::tcp_stream>>(*this, *io_, target_);
    connection_->start();
}

void WebSocketStreamer::handleReady(Connection* connection) {
    if (connection != connection_.get() || stopped_.load()) return;
    webSocketLog().info("WebSocket connected");
    isConnected_.store(true);
    if (onReady_) std::exchange(onReady_, nullptr)(true);
    // The announcement goes first, before the sender takes any frame.
    sendData(std::make_shared<const std::vector<uint8_t>>(kAnnouncement, kAnnouncement + std::strlen(kAnnouncement)),
             true);
    startFrameProcessor();
}

void WebSocketStreamer::handleFailed(Connection* connection, const std::string& description) {
    if (connection != connection_.get()) return;
    webSocketLog().error("WebSocket failed: " + description);
    isConnected_.store(false);
    scheduleReconnect();
}

void WebSocketStreamer::sendData(Bytes bytes, bool text) {
    if (connection_) connection_->send(std::move(bytes), text);
}

void WebSocketStreamer::startFrameProcessor() {
    ++senderGeneration_;
    lastSend_.reset();
    sendFrameIfRoom();
}

// Connection thread. Encodes and sends the newest frame when the socket can take one, at most one
// every 1/60 s; otherwise the frame waits in the mailbox (a newer one replaces it).
void WebSocketStreamer::sendFrameIfRoom() {
    if (!isConnected_.load() || !connection_ || connection_->unsentMessages() >= kMaxUnsentMessages) return;
    const auto now = Clock::now();
    if (lastSend_ && now - *lastSend_ < kSendInterval) {
        if (!senderArmed_) {
            senderArmed_ = true;
            io_->senderTimer.expires_at(*lastSend_ + kSendInterval);
            io_->senderTimer.async_wait([this, generation = senderGeneration_](beast::error_code ec) {
                senderArmed_ = false;
                if (!ec && generation == senderGeneration_) sendFrameIfRoom();
            });
        }
        return;
    }
    PixelBufferRef frame;
    {
        MutexLock lock(mailboxMutex_);
        frame = std::move(pendingFrame_);
        pendingFrame_.reset();
    }
    if (!frame) return;
    const std::span<const uint8_t> jpeg = jpeg_.encode(*frame);
    frame.reset();  // back to the capture's pool before the copy
    if (jpeg.empty()) return;  // skipped silently
    lastSend_ = now;
    sendData(std::make_shared<const std::vector<uint8_t>>(jpeg.begin(), jpeg.end()), false);
    framesSent_.fetch_add(1, std::memory_order_relaxed);
}

void WebSocketStreamer::scheduleReconnect() {
    if (stopped_.load()) return;
    MutexLock guard(reconnectLock_);
    if (isReconnecting_ || reconnectTimerPending_) return;  // a failure while one is pending is ignored
    isReconnecting_ = true;
    const double delay = calculateReconnectDelay(lastReconnectAttempt_, Clock::now());
    reconnectTimerPending_ = true;
    io_->reconnectTimer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay)));
    io_->reconnectTimer.async_wait([this](beast::error_code ec) {
        if (!ec) reconnectTimerFired();
    });
}

void WebSocketStreamer::reconnectTimerFired() {
    {
        MutexLock guard(reconnectLock_);
        reconnectTimerPending_ = false;
        isReconnecting_ = false;
    }
    startConnection();
}

void WebSocketStreamer::processSampleBuffer(const SampleBuffer& sample, SampleKind kind) {
    if (!isConnected_.load(std::memory_order_relaxed)) return;  // nothing is queued while disconnected
    if (kind != SampleKind::screen || !sample.imageBuffer()) return;
    bool post;
    {
        MutexLock lock(mailboxMutex_);
        if (pendingFrame_) framesDropped_.fetch_add(1, std::memory_order_relaxed);  // the newest wins
        post = !pendingFrame_;  // a post already on its way takes this frame too
        pendingFrame_ = sample.imageBuffer();
    }
    if (post) asio::post(io_->context, [this] { sendFrameIfRoom(); });
}

void WebSocketStreamer::stop() {
    stopped_.store(true);
    MutexLock stopLock(stopMutex_);
    if (threadsStopped_) return;
    threadsStopped_ = true;
    // Cancel the pending reconnect and the connection on their own thread, then end it.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(io_->context, [this, done] {
        {
            MutexLock guard(reconnectLock_);
            io_->reconnectTimer.cancel();
            reconnectTimerPending_ = false;
        }
        io_->senderTimer.cancel();
        if (connection_) connection_->cancel();
        connection_.reset();
        isConnected_.store(false);
        done->set_value();
    });
    finished.wait();
    io_->work.reset();
    io_->context.stop();
    io_->thread.stop();
    MutexLock lock(mailboxMutex_);
    pendingFrame_.reset();
}

}  // namespace orvo
