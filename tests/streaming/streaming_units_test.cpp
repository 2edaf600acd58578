// The streamers' pure parts: the ring, the time limit, URL parsing, the back-off, the playlist
// text, the "both" URL rewrite and the decimal form of durations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "streaming/circular_buffer.h"
#include "streaming/decimal_text.h"
#include "streaming/hls_playlist.h"
#include "streaming/stream_url.h"
#include "streaming/streaming_setup.h"
#include "streaming/websocket_streamer.h"
#include "streaming/with_timeout.h"

namespace orvo {
namespace {

// A ring built for 30 takes 29 values. An empty ring gives an empty optional and a full one
// refuses the new value, so neither case blocks or throws.
TEST(CircularBuffer, HoldsOneLessThanItsCapacityInOrderAcrossTheWrap) {
    CircularBuffer<int> ring(30);
    EXPECT_FALSE(ring.dequeue());
    for (int i = 0; i < 29; ++i) ASSERT_TRUE(ring.enqueue(i));
    EXPECT_FALSE(ring.enqueue(99));  // full: refused, contents kept
    // The refused 99 must not have displaced anything: the oldest value is still the next one out.
    EXPECT_EQ(ring.dequeue(), 0);
    EXPECT_TRUE(ring.enqueue(29));  // one more fits after a dequeue
    EXPECT_FALSE(ring.enqueue(30));
    // Drain and refill several times so head and tail wrap; order holds throughout.
    int next = 1, produced = 30;
    // The ring enters the loop full, holding 1 to 29. Each round takes seven out and puts seven
    // in, so 700 values pass through in all, about 23 times round a ring of 30.
    for (int round = 0; round < 100; ++round) {
        for (int k = 0; k < 7; ++k) {
            auto v = ring.dequeue();
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, next++);
        }
        // Seven dequeues leave 22 values, so exactly seven more fit and every round ends full
        // again at 29.
        for (int k = 0; k < 7; ++k) ASSERT_TRUE(ring.enqueue(produced++));
    }
}

// One thread only enqueues and the other only dequeues. The values are the numbers 0 to 19999 in
// order, so a lost, repeated or swapped one shows up at once as a mismatch with `expected`.
TEST(CircularBuffer, TwoThreadsLoseNothingAndKeepOrder) {
    CircularBuffer<int64_t> ring(30);
    constexpr int64_t kCount = 20000;
    std::atomic<int64_t> refused{0};
    std::thread producer([&] {
        // A refused value is offered again until the ring takes it. Moving on to the next `i`
        // instead would leave a gap in the sequence.
        for (int64_t i = 0; i < kCount; ++i)
            while (!ring.enqueue(i)) refused.fetch_add(1);
    });
    int64_t expected = 0;
    while (expected < kCount) {
        if (auto v = ring.dequeue()) {
            ASSERT_EQ(*v, expected++);
        }
    }
    // The join comes before the last dequeue: with the producer finished nothing can still arrive,
    // so an empty ring proves that no extra value was delivered.
    producer.join();
    EXPECT_FALSE(ring.dequeue());
}

TEST(WithTimeout, ValueErrorOrTimeOutWhicheverComesFirst) {
    {
        Completion<Outcome<int>> done;
        // The setter is captured by value and may run before or after the wait below begins. Both
        // orders must give 42.
        std::thread later([set = done.setter()] { set(42); });
        EXPECT_EQ(withTimeout(5, done), 42);
        later.join();
    }
    {
        Completion<Outcome<int>> done;
        // Here the error is delivered before anyone waits. The wait must find the finished result
        // and throw the stored exception itself.
        done.setter()(std::make_exception_ptr(std::runtime_error("own")));
        EXPECT_THROW(withTimeout(5, done), std::runtime_error);
    }
    // Nothing delivered: the limit passes and gives the URL error; a late delivery is harmless.
    Completion<Outcome<int>> done;
    // Taken before the call, so the elapsed time covers the whole wait, and on the steady clock,
    // which changes to the system time don't affect.
    const auto asked = std::chrono::steady_clock::now();
    try {
        withTimeout(0.05, done);
        FAIL() << "no time-out";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(isURLError(e, URLErrorCode::timedOut));
        EXPECT_EQ(e.code(), -1001);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(50));
    done.setter()(1);
}

TEST(StreamURL, SchemeHostAndPort) {
    struct Case {
        const char* text;
        bool parses;
        const char* scheme;
        const char* host;
        std::optional<int> port;
    } cases[] = {
        {"wss://stream.example.com/live/path?x=1", true, "wss", "stream.example.com", std::nullopt},
        {"ws://127.0.0.1:9000", true, "ws", "127.0.0.1", 9000},
        {"https://user:pw@host:8443/a", true, "https", "host", 8443},
        {"ws://[::1]:81/", true, "ws", "::1", 81},
        {"ws:///no-host", true, "ws", "", std::nullopt},
        {"localhost:8080", true, "localhost", "", std::nullopt},  // no authority: no host
        {"ws://host:99999", false, "", "", std::nullopt},
        {"ws://host:12ab", false, "", "", std::nullopt},
        {"not a url", false, "", "", std::nullopt},
        {"", false, "", "", std::nullopt},
        {"://host", false, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parseStreamURL(c.text);
        ASSERT_EQ(url.has_value(), c.parses);
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
    }
}

// The times are passed in, so the series runs without sleeping. `last` is both read and updated:
// the first call finds it empty, returns 1 s and stores `t`, and later calls measure from the time
// stored by the call before.
TEST(ReconnectDelay, OneSecondThenTwiceTheTimeSinceTheLastAttemptAtMostThirty) {
    using namespace std::chrono;
    std::optional<WebSocketStreamer::Clock::time_point> last;
    auto t = WebSocketStreamer::Clock::time_point{} + hours(1);
    EXPECT_DOUBLE_EQ(WebSocketStreamer::calculateReconnectDelay(last, t), 1.0);
    // A failing series: each attempt fails as soon as its timer fires.
    double expected[] = {2, 4, 8, 16, 30, 30};
    double delay = 1.0;
    // Each gap equals the delay just returned, so the delay doubles until the limit: gaps of 1, 2,
    // 4 and 8 s give 2, 4, 8 and 16. A gap of 16 would give 32 and is cut to 30, and a gap of 30
    // stays at 30.
    for (double e : expected) {
        t += duration_cast<WebSocketStreamer::Clock::duration>(duration<double>(delay));
        delay = WebSocketStreamer::calculateReconnectDelay(last, t);
        EXPECT_DOUBLE_EQ(delay, e);
    }
    // The first failure after a long healthy connection waits the full 30 s.
    t += minutes(10);
    EXPECT_DOUBLE_EQ(WebSocketStreamer::calculateReconnectDelay(last, t), 30.0);
}

// Segments are numbered from 0 and all have the same duration. The /x/ folder appears only in the
// path: the playlist lists bare file names.
std::vector<HLSSegment> segmentsUpTo(int count, double duration) {
    std::vector<HLSSegment> out;
    for (int i = 0; i < count; ++i) out.push_back({i, "/x/" + segmentFileName(i), duration, false});
    return out;
}

TEST(Playlist, ExactText) {
    EXPECT_EQ(generateManifest(segmentsUpTo(1, 5), 5),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXTINF:5.0,\nsegment_00000.mp4\n");
    // The target duration is written as a whole number, so 2.5 is rounded up to 3 while each
    // segment keeps its own 2.5. An empty list, as below, still gives the four header lines.
    EXPECT_EQ(generateManifest(segmentsUpTo(2, 2.5), 2.5),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXTINF:2.5,\nsegment_00000.mp4\n#EXTINF:2.5,\nsegment_00001.mp4\n");
    EXPECT_EQ(generateManifest({}, 2), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n");
}

TEST(Playlist, SlidingWindowOfTheTenNewest) {
    struct Case {
        int segments;
        int firstListed;
    } cases[] = {{10, 0}, {11, 1}, {12, 2}, {25, 15}};
    for (auto c : cases) {
        SCOPED_TRACE(c.segments);
        std::string text = generateManifest(segmentsUpTo(c.segments, 2), 2);
        EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:" + std::to_string(c.firstListed) + "\n"), std::string::npos);
        // With ten segments nothing has dropped out of the window yet, so there is no older name
        // to look for.
        if (c.firstListed > 0) {
            EXPECT_EQ(text.find(segmentFileName(c.firstListed - 1)), std::string::npos);
        }
        EXPECT_NE(text.find("#EXTINF:2.0,\n" + segmentFileName(c.firstListed) + "\n"), std::string::npos);
        // The text ends with the newest segment and has no end marker after it, which in HLS tells
        // a player to keep reloading the list.
        EXPECT_TRUE(text.ends_with(segmentFileName(c.segments - 1) + "\n"));
        // Four header lines plus two for each listed segment: 25 segments list only ten, which
        // makes 24 lines.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 + 2 * std::min(c.segments, 10));
    }
}

// Five digits is a minimum width, not a limit: 42 is padded with zeros and 123456 is written in
// full.
TEST(SegmentNames, FiveDigitsThenMore) {
    EXPECT_EQ(segmentFileName(0), "segment_00000.mp4");
    EXPECT_EQ(segmentFileName(42), "segment_00042.mp4");
    EXPECT_EQ(segmentFileName(123456), "segment_123456.mp4");
}

// The replacement covers the whole text, not just its start: in the third case the address inside
// the query changes too. A URL that is already http passes through as it is.
TEST(StreamingSetup, BothModeRewritesWebSocketSchemesForUploads) {
    EXPECT_EQ(hlsURLForBothMode("ws://h:1/live"), "http://h:1/live");
    EXPECT_EQ(hlsURLForBothMode("wss://h/live"), "https://h/live");
    EXPECT_EQ(hlsURLForBothMode("ws://a/?next=wss://b"), "http://a/?next=https://b");
    EXPECT_EQ(hlsURLForBothMode("http://h/x"), "http://h/x");
}

// Whole numbers keep a ".0", the form that the playlist's EXTINF lines show, and 0.1 is not
// spelled out to its full binary value.
TEST(DecimalText, ShortestFormWithAFractionalDigit) {
    EXPECT_EQ(shortestDecimalText(5), "5.0");
    EXPECT_EQ(shortestDecimalText(2.5), "2.5");
    EXPECT_EQ(shortestDecimalText(0.1), "0.1");
    EXPECT_EQ(shortestDecimalText(-3), "-3.0");
}

}  // namespace
}  // namespace orvo
