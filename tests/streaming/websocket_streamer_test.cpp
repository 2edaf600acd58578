// The WebSocket streamer and the streaming setup against a real WebSocket peer on 127.0.0.1,
// plain and TLS (the test CA handed over through SSL_CERT_FILE).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <fstream>
#include <iterator>

#include "peer_process.h"
#include "stream_fixture.h"
#include "streaming/hls_segment_manager.h"
#include "streaming/streaming_setup.h"
#include "streaming/url_error.h"
#include "streaming/websocket_streamer.h"

namespace orvo::test {
namespace {

using nlohmann::json;

// A negative `conn` matches every connection. The event is compared first and `conn` is looked up
// only if one was asked for, because reading a missing key from a const json object is not
// allowed.
std::vector<json> events(const std::vector<json>& records, const std::string& event, int conn = -1) {
    std::vector<json> out;
    for (const auto& r : records)
        if (r["event"] == event && (conn < 0 || r["conn"] == conn)) out.push_back(r);
    return out;
}

// The first message of a connection is the announcement; every later one a JPEG of the size.
void expectAnnouncementThenFrames(const std::vector<json>& records, int conn, int width, int height) {
    // Stops here if the connection has no messages, since the checks below read the first one.
    // With only the announcement present the loop does not run, and the width and height are not
    // used.
    auto messages = events(records, "message", conn);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0]["opcode"], "text");
    // Both sides are parsed before comparing, so key order and spacing don't matter. The announced
    // 1920x1080 is fixed: it stays the same when the frames are 320x180.
    EXPECT_EQ(json::parse(messages[0]["text"].get<std::string>()),
              json::parse(R"({"type":"stream_start","codec":"h264","width":1920,"height":1080,"fps":30})"));
    for (size_t i = 1; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i]["opcode"], "binary");
        EXPECT_EQ(messages[i]["jpeg"], json::array({width, height}));
        EXPECT_TRUE(messages[i]["fin"].get<bool>());
    }
}

// Decodes a saved frame and reads one pixel as (blue, green, red).
std::array<int, 3> pixelOfJpeg(const std::string& path, int x, int y) {
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(f)), {});
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, sub = 0, cs = 0;
    // The header is read first because the output buffer is sized from the width and height it
    // gives.
    tjDecompressHeader3(h, data.data(), data.size(), &w, &hgt, &sub, &cs);
    std::vector<unsigned char> bgra(size_t(w) * hgt * 4);
    tjDecompress2(h, data.data(), data.size(), bgra.data(), w, 0, hgt, TJPF_BGRA, 0);
    tjDestroy(h);
    // A pitch of 0 above means rows without padding, so the offset follows from the width alone:
    // in a 320 wide image, x 200 and y 90 is byte (90 * 320 + 200) * 4 = 116000.
    const unsigned char* p = &bgra[(size_t(y) * w + x) * 4];
    return {p[0], p[1], p[2]};
}

// GoogleTest builds a new fixture for each test, so every test gets its own folder and can reuse a
// record name such as ws.jsonl. A peer is a local of the test body and has therefore ended before
// the folder is removed.
class WebSocketTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string url(const PeerProcess& peer, const char* scheme = "ws", const char* rest = "") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + rest;
    }
};

TEST_F(WebSocketTest, AnnouncesOnEveryConnectSendsJpegFramesAndReconnectsAfterADrop) {
    PeerProcess peer("websocket_peer.py", dir / "ws.jsonl");
    auto ws = std::make_shared<WebSocketStreamer>(url(peer, "ws", "/live/path?key=secret"));
    ws->connect();
    // Checked without polling: connect() returns only when the connection stands, or throws.
    EXPECT_TRUE(ws->isConnected());

    // One second of media is 30 frames and 100 audio blocks. With 4 ms after each, the feed takes
    // at least 520 ms of wall time.
    FeedSpec spec;
    spec.width = 320;
    spec.height = 180;
    spec.seconds = 1.0;
    spec.pace = std::chrono::microseconds(4000);
    const FeedResult fed = feedCapture(*ws, spec);
    // Six messages are the announcement and at least five frames. The test doesn't wait for all
    // 30, because fewer messages than frames are allowed.
    ASSERT_TRUE(peer.waitFor([](const auto& r) { return events(r, "message", 0).size() >= 6; }));

    auto records = peer.records();
    auto connects = events(records, "connect");
    ASSERT_EQ(connects.size(), 1u);
    // Only host and port are used: the path and query stay on this side.
    EXPECT_EQ(connects[0]["target"], "/");
    EXPECT_EQ(connects[0]["host"], "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(connects[0]["version"], "13");
    expectAnnouncementThenFrames(records, 0, 320, 180);
    // Audio makes no messages; frames are never sent twice.
    EXPECT_LE(int64_t(events(records, "message", 0).size()) - 1, fed.frames);
    // The image is the frame's, colours in the right places (red grows with x in the pattern).
    auto saved = events(records, "message", 0)[1]["file"].get<std::string>();
    auto px = pixelOfJpeg(saved, 200, 90);
    // At x 200 the pattern's red is about 200 too. The margin of 12 allows for JPEG loss.
    EXPECT_NEAR(px[2], 200, 12);
    EXPECT_NEAR(px[1], 0, 12);

    // The server drops the connection: the streamer comes back by itself and announces again.
    peer.command("drop");
    // The peer numbers connections from 0, so 1 is the reconnect. The first retry waits about one
    // second, well within the limit of 10.
    ASSERT_TRUE(peer.waitFor([](const auto& r) { return !events(r, "connect", 1).empty(); }, 10));
    ASSERT_TRUE(peer.waitFor([](const auto& r) { return !events(r, "message", 1).empty(); }, 5));
    // The peer can record the announcement before the streamer marks itself connected. Frames fed
    // while it is disconnected are not sent, so wait up to 2 s for the flag before feeding again.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 100 && !ws->isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ws->isConnected();
    }());
    // Keeps the capture clock moving forward: the first feed covered 1000 to 1001 s and this one
    // starts at 1002.
    spec.start += 2;
    feedCapture(*ws, spec);
    ASSERT_TRUE(peer.waitFor([](const auto& r) { return events(r, "message", 1).size() >= 3; }));
    records = peer.records();
    expectAnnouncementThenFrames(records, 1, 320, 180);

    EXPECT_GT(ws->framesSent(), 0);
    // Stopped before the byte count is read, so that the count no longer changes while it is
    // compared.
    ws->stop();
    EXPECT_FALSE(ws->isConnected());
    // Across the drop and the reconnect the count is exact: every message counted is one the
    // server received whole, on either connection, and nothing it received went uncounted.
    auto receivedBytes = [](const std::vector<nlohmann::json>& r) {
        // No connection number is given, so both connections are added up, announcements included.
        int64_t n = 0;
        for (const auto& m : events(r, "message")) n += m["length"].get<int64_t>();
        return n;
    };
    const int64_t counted = ws->bytesStreamed();
    // The peer may still be reading and recording the last messages, so wait until its total
    // catches up. The wait accepts a larger total, and the equality after it catches one.
    EXPECT_TRUE(peer.waitFor([&](const auto& r) { return receivedBytes(r) >= counted; }, 5));
    EXPECT_EQ(receivedBytes(peer.records()), counted);
}

TEST_F(WebSocketTest, AUrlWithoutHostFailsBeforeAnyConnection) {
    for (const char* bad : {"ws:///live", "localhost:9000", "not a url", "ws://", ""}) {
        SCOPED_TRACE(bad);
        // Built outside the try block: a bad URL is reported by connect(), not by the constructor.
        WebSocketStreamer ws(bad);
        try {
            ws.connect();
            ADD_FAILURE() << "connected";
        } catch (const PlatformError& e) {
            EXPECT_TRUE(isURLError(e, URLErrorCode::badURL));
            EXPECT_STREQ(e.what(), "bad URL");
        }
    }
}

TEST_F(WebSocketTest, ACertificateIsCheckedForChainAndHostName) {
    const std::string certs = testCertificates();
    // Set before any streamer of this test exists, so the test CA is already in place when the
    // first TLS connection is made. The old value comes back when the test ends.
    ScopedEnv trust("SSL_CERT_FILE", certs + "/ca.pem");
    struct Case {
        const char* cert;
        bool connects;
    } cases[] = {{"server", true}, {"untrusted", false}, {"wrongname", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        // Each certificate gets its own peer and record file, so a connection made in one case
        // can't be counted in another.
        PeerProcess peer("websocket_peer.py", dir / (std::string(c.cert) + ".jsonl"),
                         {"--cert", certs + "/" + c.cert + ".pem", "--key", certs + "/" + c.cert + ".key"});
        // A refused certificate uses up the whole limit, so a short one keeps the two failing
        // cases to about 3 s each.
        WebSocketStreamer ws(url(peer, "wss"), WebSocketStreamer::Options{.connectTimeoutSeconds = 3});
        if (c.connects) {
            ws.connect();
            ASSERT_TRUE(peer.waitFor([](const auto& r) { return !events(r, "message", 0).empty(); }));
            // No frames were fed, so only the announcement is checked and the zero size is never
            // compared.
            expectAnnouncementThenFrames(peer.records(), 0, 0, 0);
        } else {
            try {
                ws.connect();
                ADD_FAILURE() << "connected";
            } catch (const PlatformError& e) {
                // A certificate failure has no error of its own here: the caller sees the same
                // time-out as for a server that doesn't answer.
                EXPECT_TRUE(isURLError(e, URLErrorCode::timedOut));
            }
            EXPECT_TRUE(events(peer.records(), "connect").empty());
        }
        // Also reached after a failed connect, so stop() must accept a streamer that never
        // connected.
        ws.stop();
    }
}

TEST_F(WebSocketTest, AServerThatNeverAnswersRunsIntoTheTimeOut) {
    PeerProcess peer("websocket_peer.py", dir / "ws.jsonl");
    // command() returns after the peer has replied, so the silent mode is in force before the
    // streamer connects.
    peer.command("silent 1");
    WebSocketStreamer ws(url(peer), WebSocketStreamer::Options{.connectTimeoutSeconds = 1.5});
    try {
        ws.connect();
        FAIL() << "connected";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(isURLError(e, URLErrorCode::timedOut));
        EXPECT_STREQ(e.what(), "The request timed out.");
    }
    EXPECT_FALSE(ws.isConnected());
    // Shows that the peer did accept the connection, so the time-out came from the missing answer
    // and not from an unreachable port.
    EXPECT_FALSE(events(peer.records(), "silent-accept").empty());
}

TEST_F(WebSocketTest, StopCancelsAPendingReconnectAndSendsNothingMore) {
    PeerProcess peer("websocket_peer.py", dir / "ws.jsonl");
    WebSocketStreamer ws(url(peer));
    ws.connect();
    peer.command("drop");
    // The streamer must have noticed the drop before stop() is called. Otherwise no reconnect
    // would be pending and the test would prove nothing.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 200 && ws.isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !ws.isConnected();
    }());
    ws.stop();  // the reconnect is due in about a second
    FeedSpec spec;
    spec.seconds = 0.3;
    feedCapture(ws, spec);  // disconnected: nothing is encoded or queued
    // Longer than the first reconnect delay of 1 s, so a retry that had not been cancelled would
    // show up as a second connect record.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_EQ(events(peer.records(), "connect").size(), 1u);
    // The announcement sent on connecting is not counted as a frame.
    EXPECT_EQ(ws.framesSent(), 0);
}

// ---- setup and status

std::string wsURL(const PeerProcess& peer) { return "ws://127.0.0.1:" + std::to_string(peer.port()); }

TEST(StreamingSetup, ModesMakeTheirStreamersAndTheFirstOneIsReported) {
    Executor executor;
    TempDir dir;
    // Files kept under the user's data folder go to the temporary one instead. Declared after
    // `dir`, so the variable is restored before the folder is removed.
    ScopedEnv dataHome("XDG_DATA_HOME", dir / "data");
    PeerProcess wsPeer("websocket_peer.py", dir / "ws.jsonl");
    CapturedDiagnostics diag;

    // Declared after the executor and `diag`, and so destroyed before them. The sink's callbacks
    // hold a pointer to `diag`, which must outlive the streamers that use it.
    std::vector<std::shared_ptr<StreamingOutput>> streamers;
    EXPECT_FALSE(streamStatus(streamers));
    // Mode names are case-sensitive: "HLS" is refused before any streamer is added to the list.
    EXPECT_THROW(setupStreaming(executor, "http://127.0.0.1:1", "HLS", std::nullopt, diag.sink(), streamers), InvalidStreamMode);
    EXPECT_TRUE(streamers.empty());

    setupStreaming(executor, "http://127.0.0.1:1/x", "hls", std::nullopt, diag.sink(), streamers);
    ASSERT_EQ(streamers.size(), 1u);
    auto* hls = dynamic_cast<HLSSegmentManager*>(streamers[0].get());
    ASSERT_TRUE(hls);
    // With no duration given, segments last 5 s.
    EXPECT_EQ(hls->segmentDuration(), 5.0);
    EXPECT_EQ(diag.debug, (std::vector<std::string>{"Creating HLS manager for http://127.0.0.1:1/x with 5.0s segments",
                                                    "Starting HLS manager...", "HLS streamer started successfully"}));
    auto status = streamStatus(streamers);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->mode, "hls");
    EXPECT_TRUE(status->connected);
    EXPECT_EQ(status->bytesStreamed, 0);
    for (auto& s : streamers) s->stop();
    streamers.clear();

    // "both": the WebSocket on the URL as given, the uploads to its http:// form; the WebSocket
    // streamer is the one reported. No debug responses in this mode.
    diag.debug.clear();
    setupStreaming(executor, wsURL(wsPeer), "both", 3, diag.sink(), streamers);
    ASSERT_EQ(streamers.size(), 2u);
    ASSERT_TRUE(dynamic_cast<WebSocketStreamer*>(streamers[0].get()));
    // The earlier pointer was only borrowed from the list and became invalid when the list was
    // cleared, so it is fetched again.
    hls = dynamic_cast<HLSSegmentManager*>(streamers[1].get());
    ASSERT_TRUE(hls);
    EXPECT_EQ(hls->uploadURL(), "http://127.0.0.1:" + std::to_string(wsPeer.port()));
    EXPECT_EQ(hls->segmentDuration(), 3.0);
    EXPECT_TRUE(diag.debug.empty());
    status = streamStatus(streamers);
    EXPECT_EQ(status->mode, "websocket");
    EXPECT_TRUE(status->connected);
    EXPECT_EQ(status->bytesStreamed, streamers[0]->bytesStreamed());
    for (auto& s : streamers) s->stop();
    streamers.clear();

    // A WebSocket that cannot start leaves nothing behind, in either mode.
    for (const char* mode : {"websocket", "both"}) {
        try {
            setupStreaming(executor, "ws:///nohost", mode, std::nullopt, diag.sink(), streamers);
            ADD_FAILURE() << mode;
        } catch (const PlatformError& e) {
            EXPECT_TRUE(isURLError(e, URLErrorCode::badURL));
        }
        EXPECT_TRUE(streamers.empty());
    }
}

}  // namespace
}  // namespace orvo::test
