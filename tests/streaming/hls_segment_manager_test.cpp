// The HLS streamer against a real HTTP peer on 127.0.0.1: segment files, rotation, uploads, the
// playlist, failed and stalled uploads, TLS, and the first-frame rules.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "media_probe.h"
#include "peer_process.h"
#include "stream_fixture.h"
#include "streaming/hls_segment_manager.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HLSTest : public ::testing::Test {
protected:
    Executor executor;  // runs the uploads; shut down after every manager of a test is gone
    TempDir dir;
    ScopedEnv dataHome{"XDG_DATA_HOME", dir / "data"};
    CapturedDiagnostics diag;

    std::string segmentsDir() const { return HLSSegmentManager::segmentsDirectory(); }

    // Samples wait for room instead of being dropped, so what a test counts does not depend on
    // how busy the machine is.
    static HLSSegmentManager::Options offline() {
        HLSSegmentManager::Options o;
        o.realTime = false;
        return o;
    }

    static std::vector<json> puts(const std::vector<json>& records, const std::string& suffix) {
        std::vector<json> out;
        for (const auto& r : records)
            if (r["method"] == "PUT" && r["path"].get<std::string>().ends_with(suffix)) out.push_back(r);
        return out;
    }
    // A stop as the recorder makes it, with a delivery bound no healthy peer comes near.
    static void stopAndDeliver(HLSSegmentManager& hls) {
        hls.stop();
        hls.awaitDelivery(std::chrono::seconds(60));
    }
    static std::vector<json> segmentPuts(const std::vector<json>& records) { return puts(records, ".mp4"); }
    static std::vector<json> playlistPuts(const std::vector<json>& records) { return puts(records, "playlist.m3u8"); }
};

TEST_F(HLSTest, SegmentsRotateAtTheBoundaryAndAreUploadedWithThePlaylist) {
    PeerProcess peer("http_put_peer.py", dir / "http.jsonl");
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/live";
    auto hls = std::make_shared<HLSSegmentManager>(executor, base, 2.0, diag.sink(), offline());
    hls->start();
    FeedSpec spec;
    spec.seconds = 7.0;
    spec.microphoneToo = true;
    const FeedResult fed = feedCapture(*hls, spec);
    stopAndDeliver(*hls);
    EXPECT_EQ(hls->samplesDropped(), 0);

    // Segments in order, each uploaded once under the base URL; the local copies are gone.
    const auto segments = hls->segments();
    ASSERT_EQ(segments.size(), 4u);
    auto records = peer.records();
    auto uploads = segmentPuts(records);
    ASSERT_EQ(uploads.size(), 4u);
    std::map<std::string, json> byPath;
    for (auto& u : uploads) byPath[u["path"]] = u;
    int64_t uploadedBytes = 0;
    int64_t decodedFrames = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].index, int64_t(i));
        EXPECT_EQ(segments[i].path, segmentsDir() + "/" + segmentFileName(int64_t(i)));
        EXPECT_FALSE(fs::exists(segments[i].path));
        ASSERT_TRUE(byPath.count("/live/" + segmentFileName(int64_t(i))));
        const json& put = byPath["/live/" + segmentFileName(int64_t(i))];
        EXPECT_FALSE(put["headers"].contains("Content-Type"));
        uploadedBytes += put["length"].get<int64_t>();

        // What the server got plays by itself: H.264 from a key frame, one AAC stereo track
        // (system audio with the microphone mixed in; samples of the microphone kind have no
        // track), index in front.
        FileReport file = probeFile(put["bodyFile"]);
        ASSERT_TRUE(file.opened) << file.error;
        EXPECT_TRUE(file.moovBeforeMdat());
        ASSERT_EQ(file.video.size(), 1u);
        ASSERT_EQ(file.audio.size(), 1u);
        EXPECT_EQ(file.video[0].codec, "h264");
        ASSERT_FALSE(file.video[0].keyFlags.empty());
        EXPECT_TRUE(file.video[0].keyFlags.front());
        EXPECT_EQ(file.audio[0].sampleRate, 48000);
        EXPECT_EQ(file.audio[0].channels, 2);
        const double expected = i + 1 < segments.size() ? 2.0 : 1.0;
        EXPECT_NEAR(file.video[0].decodedFrames / 30.0, expected, 1.0 / 30 + 1e-9);
        // Audio covers its segment too, within one AAC frame: no block lost to the cut, none
        // counted twice. The first segment also holds the encoder's 1024 priming samples, which
        // the probe decodes too (one encoder for the stream: later segments have none).
        const double priming = i == 0 ? 1024.0 / 48000 : 0;
        EXPECT_NEAR(double(file.audio[0].decodedSamples) / 48000 - priming, expected, 1024.0 / 48000 + 1e-3);
        decodedFrames += file.video[0].decodedFrames;
    }
    EXPECT_EQ(decodedFrames, fed.frames);  // every frame in exactly one segment
    EXPECT_EQ(hls->bytesStreamed(), uploadedBytes);

    // One playlist per segment, not waited for by stop; the newest lists all four, to the byte.
    ASSERT_TRUE(peer.waitFor([](const auto& r) { return playlistPuts(r).size() == 4; }));
    records = peer.records();
    bool sawFull = false;
    for (const auto& p : playlistPuts(records)) {
        EXPECT_EQ(p["path"], "/live/playlist.m3u8");
        EXPECT_EQ(p["headers"]["Content-Type"], "application/x-mpegURL");
        if (p["text"] == hls->generateManifest()) sawFull = true;
    }
    EXPECT_TRUE(sawFull);
    EXPECT_EQ(hls->generateManifest(),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXTINF:2.0,\nsegment_00000.mp4\n#EXTINF:2.0,\nsegment_00001.mp4\n"
              "#EXTINF:2.0,\nsegment_00002.mp4\n#EXTINF:2.0,\nsegment_00003.mp4\n");

    EXPECT_TRUE(diag.printed("HLS DEBUG: Waiting for first frame to determine video dimensions"));
    EXPECT_TRUE(diag.printed("HLS DEBUG: First video frame received, dimensions: 160x90"));
    EXPECT_TRUE(diag.printed("HLS DEBUG: Created HLS segments directory at " + segmentsDir()));
    EXPECT_TRUE(diag.printed("HLS DEBUG: Creating segment at " + segmentsDir() + "/segment_00003.mp4"));
    // One writer for the whole stream; every file is uploaded and gone.
    EXPECT_EQ(diag.count("HLS DEBUG: Segment writer started successfully"), 1);
    EXPECT_EQ(diag.count("HLS DEBUG: Creating segment at"), 4);
    EXPECT_TRUE(fs::is_empty(segmentsDir()));
    EXPECT_EQ(diag.count("HLS DEBUG: Created HLS segments directory"), 1);
}

// A server that does not take a segment (an error status) or cannot be reached safely (a
// certificate the trust store does not vouch for) gets nothing counted and the file stays.
TEST_F(HLSTest, FailedUploadsCountNothingAndKeepTheFiles) {
    const std::string certs = testCertificates();
    ScopedEnv trust("SSL_CERT_FILE", certs + "/ca.pem");
    struct Case {
        const char* name;
        std::vector<std::string> peerArgs;
        const char* scheme;
        int status;
        bool delivered;
    } cases[] = {
        {"http 201", {}, "http", 201, true},
        {"http 500", {}, "http", 500, false},
        {"https with the test CA", {"--cert", certs + "/server.pem", "--key", certs + "/server.key"}, "https", 201, true},
        {"https untrusted", {"--cert", certs + "/untrusted.pem", "--key", certs + "/untrusted.key"}, "https", 201, false},
        {"https for another name", {"--cert", certs + "/wrongname.pem", "--key", certs + "/wrongname.key"}, "https", 201,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerProcess peer("http_put_peer.py", dir / (std::string(c.name) + ".jsonl"), c.peerArgs);
        peer.command("status " + std::to_string(c.status));
        auto hls = std::make_shared<HLSSegmentManager>(executor, 
            std::string(c.scheme) + "://127.0.0.1:" + std::to_string(peer.port()) + "/up", 1.0, diag.sink(), offline());
        hls->start();
        FeedSpec spec;
        spec.seconds = 1.5;
        feedCapture(*hls, spec);
        stopAndDeliver(*hls);
        const auto segments = hls->segments();
        ASSERT_EQ(segments.size(), 2u);
        const auto uploads = segmentPuts(peer.records());
        for (const auto& s : segments) EXPECT_EQ(fs::exists(s.path), !c.delivered) << s.path;
        if (c.delivered) {
            ASSERT_EQ(uploads.size(), 2u);
            EXPECT_EQ(hls->bytesStreamed(), uploads[0]["length"].get<int64_t>() + uploads[1]["length"].get<int64_t>());
        } else {
            EXPECT_EQ(hls->bytesStreamed(), 0);
            // An error status still means the server saw the request; a refused peer saw none.
            EXPECT_EQ(uploads.size(), c.status == 500 ? 2u : 0u);
        }
        for (const auto& s : segments) fs::remove(s.path);
    }
}

TEST_F(HLSTest, DeliveryWaitsForTheRunningUploadsAndThePlaylist) {
    PeerProcess peer("http_put_peer.py", dir / "http.jsonl");
    peer.command("stall 1.5");  // the server records a request only after this pause
    auto hls = std::make_shared<HLSSegmentManager>(executor, "http://127.0.0.1:" + std::to_string(peer.port()), 1.0,
                                                   diag.sink(), offline());
    hls->start();
    FeedSpec spec;
    spec.seconds = 2.5;
    feedCapture(*hls, spec);
    stopAndDeliver(*hls);
    // Three segments: the first two were uploading while the stream went on, the last one
    // started at stop. All three, and the playlist listing the last, were answered before the
    // delivery returned.
    const auto records = peer.records();
    const auto uploads = segmentPuts(records);
    EXPECT_EQ(uploads.size(), 3u);
    int64_t total = 0;
    for (const auto& u : uploads) total += u["length"].get<int64_t>();
    EXPECT_EQ(hls->bytesStreamed(), total);
    bool lastListed = false;
    for (const auto& p : playlistPuts(records)) lastListed |= p["text"] == hls->generateManifest();
    EXPECT_TRUE(lastListed);
}

// A server that takes nothing (never answers, or answers a byte a second, which no stall rule
// catches) cannot hold the delivery past its bound: the uploads are cancelled, the files kept.
TEST_F(HLSTest, DeliveryEndsAtItsBoundAgainstAServerThatNeverFinishes) {
    for (const char* behaviour : {"stall 120", "trickle 1"}) {
        SCOPED_TRACE(behaviour);
        PeerProcess peer("http_put_peer.py", dir / (std::string(behaviour) + ".jsonl"));
        peer.command(behaviour);
        HLSSegmentManager::Options options;
        options.playlistDrainSeconds = 0;
        auto hls = std::make_shared<HLSSegmentManager>(executor, "http://127.0.0.1:" + std::to_string(peer.port()),
                                                       1.0, diag.sink(), options);
        hls->start();
        FeedSpec spec;
        spec.seconds = 1.5;
        feedCapture(*hls, spec);
        hls->stop();
        const auto asked = std::chrono::steady_clock::now();
        hls->awaitDelivery(std::chrono::seconds(2));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_GE(took, 1.9);
        EXPECT_LT(took, 2 + 3.0);  // the bound, plus the cancelled transfers noticing within a poll
        const auto segments = hls->segments();
        ASSERT_EQ(segments.size(), 2u);
        EXPECT_EQ(hls->bytesStreamed(), 0);
        for (const auto& s : segments) {
            EXPECT_TRUE(fs::exists(s.path)) << s.path;
            fs::remove(s.path);
        }
    }
}

TEST_F(HLSTest, AnUploadWithoutProgressEndsAsATransportError) {
    PeerProcess peer("http_put_peer.py", dir / "http.jsonl");
    peer.command("stall 4");
    HLSSegmentManager::Options options;
    options.uploadStallSeconds = 1;
    options.playlistDrainSeconds = 0;
    auto hls = std::make_shared<HLSSegmentManager>(executor, "http://127.0.0.1:" + std::to_string(peer.port()), 5.0,
                                                   diag.sink(), options);
    hls->start();
    FeedSpec spec;
    spec.seconds = 0.5;
    feedCapture(*hls, spec);
    stopAndDeliver(*hls);
    ASSERT_EQ(hls->segments().size(), 1u);
    EXPECT_EQ(hls->bytesStreamed(), 0);
    EXPECT_TRUE(fs::exists(hls->segments()[0].path));
}

// Shutdown's way out: a delivery stuck behind a server that does not answer ends once abandoned.
TEST_F(HLSTest, AbandonEndsADeliveryThatWaitsForAStalledUpload) {
    PeerProcess peer("http_put_peer.py", dir / "http.jsonl");
    peer.command("stall 120");
    HLSSegmentManager::Options options;
    options.playlistDrainSeconds = 0;
    auto hls = std::make_shared<HLSSegmentManager>(executor, "http://127.0.0.1:" + std::to_string(peer.port()), 5.0,
                                                   diag.sink(), options);
    hls->start();
    FeedSpec spec;
    spec.seconds = 0.5;
    feedCapture(*hls, spec);
    hls->stop();
    std::atomic<bool> delivered{false};
    std::thread waiter([&] {
        hls->awaitDelivery(std::chrono::seconds(120));
        delivered.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(delivered.load());  // still waiting for the upload
    hls->abandon();
    waiter.join();
    ASSERT_EQ(hls->segments().size(), 1u);
    EXPECT_EQ(hls->bytesStreamed(), 0);
    EXPECT_TRUE(fs::exists(hls->segments()[0].path));
}

TEST_F(HLSTest, NothingIsWrittenBeforeAFrameWithAnImage) {
    PeerProcess peer("http_put_peer.py", dir / "http.jsonl");
    // A leftover of an earlier stream with the same number is replaced.
    fs::create_directories(segmentsDir());
    std::ofstream(segmentsDir() + "/segment_00000.mp4") << "old";

    auto hls = std::make_shared<HLSSegmentManager>(executor, "http://127.0.0.1:" + std::to_string(peer.port()), 2.0, diag.sink(),
                                                   offline());
    hls->start();
    const auto asbd = AudioStreamDescription::float32(48000, 2, true);
    hls->processSampleBuffer(SampleBuffer::audio(makeToneBlock(480, 0, false), asbd, hostSeconds(99.99)),
                             SampleKind::audio);
    hls->processSampleBuffer(SampleBuffer::screenFrame(nullptr, hostSeconds(100), CMTime::make(1, 30), {}),
                             SampleKind::screen);
    FeedSpec spec;
    spec.start = 100.0 + 1.0 / 30;
    spec.seconds = 0.5;
    spec.width = 64;
    spec.height = 36;
    const FeedResult fed = feedCapture(*hls, spec);
    stopAndDeliver(*hls);

    EXPECT_TRUE(diag.printed("HLS DEBUG: Failed to get pixel buffer from first frame"));
    EXPECT_TRUE(diag.printed("HLS DEBUG: First video frame received, dimensions: 64x36"));
    EXPECT_TRUE(diag.printed("HLS DEBUG: Removed existing segment at " + segmentsDir() + "/segment_00000.mp4"));
    EXPECT_FALSE(diag.printed("HLS DEBUG: Created HLS segments directory at " + segmentsDir()));
    const auto uploads = segmentPuts(peer.records());
    ASSERT_EQ(uploads.size(), 1u);
    FileReport file = probeFile(uploads[0]["bodyFile"]);
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(file.video[0].decodedFrames, fed.frames);
}

TEST_F(HLSTest, StopWithoutAFrameSendsNothing) {
    PeerProcess peer("http_put_peer.py", dir / "http.jsonl");
    auto hls = std::make_shared<HLSSegmentManager>(executor, "http://127.0.0.1:" + std::to_string(peer.port()), 2.0, diag.sink());
    hls->start();
    hls->stop();
    EXPECT_TRUE(hls->segments().empty());
    EXPECT_TRUE(peer.records().empty());
    EXPECT_TRUE(hls->isConnected());
    EXPECT_FALSE(fs::exists(segmentsDir()));
}

}  // namespace
}  // namespace orvo::test
