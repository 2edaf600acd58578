// The X11 half of the Linux backend against a real X server: displays, windows, display and
// window capture with damage-driven frame status and the pointer drawn in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "linux_test_env.h"
#include "platform/host_clock.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_shareable_content.h"
#include "platform/platform_error.h"
#include "x11_test_windows.h"

namespace orvo::test {
namespace {

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kYellow = 0xFFFF00, kWhite = 0xFFFFFF;

// BGRA in memory, as 0xAARRGGBB when read as a little-endian word.
uint32_t pixelAt(const PixelBuffer& b, int x, int y) {
    uint32_t v;
    std::memcpy(&v, b.row(y) + size_t(x) * 4, 4);
    return v;
}
uint32_t opaque(uint32_t rgb) { return 0xFF000000u | rgb; }

std::string ownComm() {
    std::ifstream f("/proc/self/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

class X11Backend : public ::testing::Test {
protected:
    void SetUp() override {
        ORVO_REQUIRE_PRIVATE_X();
        platform_ = makeLinuxPlatform(executor_);
        ASSERT_TRUE(windows_.ok());
    }
    CaptureService& capture() { return platform_->capture(); }

    const CaptureDisplay& display(size_t i) {
        content_ = capture().shareableContent(false, true);
        EXPECT_GT(content_.displays.size(), i);
        return content_.displays.at(i);
    }

    static StreamConfiguration config(int64_t w, int64_t h, bool cursor = false) {
        StreamConfiguration c;
        c.width = w;
        c.height = h;
        c.minimumFrameInterval = CMTime::make(1, 30);
        c.scalesToFit = false;
        c.queueDepth = 5;
        c.showsCursor = cursor;
        c.capturesAudio = false;
        return c;
    }

    // The first complete frame delivered after `from` samples.
    static std::function<bool(const std::vector<SampleBuffer>&)> completeAfter(size_t from) {
        return [from](const std::vector<SampleBuffer>& s) {
            for (size_t i = from; i < s.size(); ++i)
                if (s[i].frameStatus() == FrameStatus::complete) return true;
            return false;
        };
    }
    static const SampleBuffer* firstComplete(const std::vector<SampleBuffer>& s, size_t from = 0) {
        for (size_t i = from; i < s.size(); ++i)
            if (s[i].frameStatus() == FrameStatus::complete) return &s[i];
        return nullptr;
    }

    Executor executor_;  // outlives the platform
    std::shared_ptr<Platform> platform_;
    TestWindows windows_;
    ShareableContent content_;
};

TEST_F(X11Backend, DisplaysAreTheRandrMonitorsWithThePrimaryAsMain) {
    ShareableContent c = capture().shareableContent(false, true);
    ASSERT_EQ(c.displays.size(), 2u);
    struct Expect { int64_t w, h; Rect frame; } expect[] = {{1920, 1080, {0, 0, 1920, 1080}},
                                                           {1280, 1024, {1920, 0, 1280, 1024}}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(c.displays[i].displayID, 0u);
        EXPECT_EQ(c.displays[i].width, expect[i].w);
        EXPECT_EQ(c.displays[i].height, expect[i].h);
        EXPECT_EQ(c.displays[i].frame.x, expect[i].frame.x);
        EXPECT_EQ(c.displays[i].frame.y, expect[i].frame.y);
        EXPECT_EQ(c.displays[i].frame.width, expect[i].frame.width);
        EXPECT_EQ(c.displays[i].frame.height, expect[i].frame.height);
    }
    EXPECT_NE(c.displays[0].displayID, c.displays[1].displayID);
    EXPECT_EQ(capture().mainDisplayID(), c.displays[0].displayID);
    // Stable across queries.
    EXPECT_EQ(capture().shareableContent(false, true).displays[1].displayID, c.displays[1].displayID);
}

TEST_F(X11Backend, WindowsCarryTitleOwnerFrameAndStackingOrder) {
    xcb_window_t plain = windows_.create({10, 20, 300, 200, kRed, std::string("Plain \u00e9t\u00e9"),
                                          std::string("plainapp"), std::string("PlainApp"), getpid()});
    xcb_window_t foreign = windows_.create({40, 50, 160, 120, kGreen, std::string("Foreign"), std::string("f"),
                                            std::string("ForeignClass"), 0});
    xcb_window_t orphan = windows_.create({60, 70, 150, 150, kBlue, std::string("Orphan"), {}, {}, 0});
    // WM_NAME alone, in Latin-1, as older toolkits set it.
    xcb_window_t latin = windows_.create({5, 5, 120, 120, kWhite, {}, std::string("l"), std::string("Latin"), 0});
    std::string cafe = "Caf\xe9";
    xcb_change_property(windows_.conn(), XCB_PROP_MODE_REPLACE, latin, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(cafe.size()), cafe.data());
    windows_.sync();

    ShareableContent c = capture().shareableContent(true, true);
    auto find = [&](xcb_window_t id) -> const CaptureWindow* {
        for (const CaptureWindow& w : c.windows)
            if (w.windowID == id) return &w;
        return nullptr;
    };
    const CaptureWindow* p = find(plain);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->title, "Plain \u00e9t\u00e9");
    EXPECT_EQ(p->frame.x, 10);
    EXPECT_EQ(p->frame.y, 20);
    EXPECT_EQ(p->frame.width, 300);
    EXPECT_EQ(p->frame.height, 200);
    EXPECT_TRUE(p->onScreen);
    ASSERT_TRUE(p->owningApplication);
    EXPECT_EQ(p->owningApplication->bundleIdentifier, "PlainApp");
    EXPECT_EQ(p->owningApplication->processID, getpid());
    EXPECT_EQ(p->owningApplication->applicationName, ownComm());

    const CaptureWindow* f = find(foreign);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->owningApplication);
    EXPECT_EQ(f->owningApplication->applicationName, "ForeignClass");  // no pid: the class names it
    EXPECT_EQ(f->owningApplication->processID, 0);

    const CaptureWindow* o = find(orphan);
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(o->owningApplication);

    const CaptureWindow* l = find(latin);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->title, "Caf\u00e9");

    // Front-most first: the last window mapped is on top.
    auto pos = [&](xcb_window_t id) { return find(id) - c.windows.data(); };
    EXPECT_LT(pos(latin), pos(orphan));
    EXPECT_LT(pos(orphan), pos(foreign));
    EXPECT_LT(pos(foreign), pos(plain));

    // Unmapped windows are off screen: left out, or listed as such.
    xcb_unmap_window(windows_.conn(), orphan);
    windows_.sync();
    c = capture().shareableContent(true, true);
    EXPECT_EQ(find(orphan), nullptr);
    c = capture().shareableContent(true, false);
    ASSERT_NE(find(orphan), nullptr);
    EXPECT_FALSE(find(orphan)->onScreen);
}

TEST_F(X11Backend, DisplayCaptureDeliversBgraFramesAndIdleWhileTheScreenIsStill) {
    xcb_window_t w = windows_.create({200, 200, 300, 300, kGreen, std::string("Paint"), {}, {}, 0});
    const CaptureDisplay d = display(0);
    auto out = std::make_shared<Collector>();
    auto stream = capture().makeStream(ContentFilter::forDisplay(d), config(d.width, d.height), {});
    stream->addStreamOutput(out, SampleKind::screen);
    CMTime before = hostClockNow();
    stream->startCapture();

    // A still screen: after the first frame, idle frames without an image.
    ASSERT_TRUE(out->waitFor([](const std::vector<SampleBuffer>& s) {
        return s.size() >= 6 && s.back().frameStatus() == FrameStatus::idle;
    }));
    std::vector<SampleBuffer> still = out->snapshot();
    const SampleBuffer* first = firstComplete(still);
    ASSERT_NE(first, nullptr);
    const PixelBuffer& img = *first->imageBuffer();
    EXPECT_EQ(img.width(), 1920);
    EXPECT_EQ(img.height(), 1080);
    EXPECT_EQ(img.pixelFormat(), kPixelFormatBGRA);
    EXPECT_EQ(pixelAt(img, 350, 350), opaque(kGreen));
    EXPECT_EQ(pixelAt(img, 100, 100) >> 24, 0xFFu);
    EXPECT_GE(first->presentationTime(), before);
    EXPECT_LE(first->presentationTime(), hostClockNow());
    EXPECT_EQ(first->duration(), CMTime::make(1, 30));
    for (size_t i = 1; i < still.size(); ++i) {
        EXPECT_GT(still[i].presentationTime(), still[i - 1].presentationTime());
        if (still[i].frameStatus() == FrameStatus::idle) {
            EXPECT_EQ(still[i].imageBuffer(), nullptr);
        }
    }

    // A change on screen: the next complete frame shows it.
    size_t mark = out->snapshot().size();
    windows_.setColor(w, kRed);
    ASSERT_TRUE(out->waitFor(completeAfter(mark)));
    std::vector<SampleBuffer> after = out->snapshot();
    EXPECT_EQ(pixelAt(*firstComplete(after, mark)->imageBuffer(), 350, 350), opaque(kRed));
    EXPECT_EQ(stopAndWait(*stream), std::nullopt);

    // Nothing arrives once the stop completed.
    size_t stopped = out->snapshot().size();
    usleep(200000);
    EXPECT_EQ(out->snapshot().size(), stopped);
}

TEST_F(X11Backend, ChangesOnAnotherMonitorLeaveTheCapturedOneIdle) {
    const CaptureDisplay d = display(1);
    xcb_window_t elsewhere = windows_.create({100, 100, 200, 200, kBlue, std::string("Left"), {}, {}, 0});
    windows_.create({2100, 100, 200, 200, kYellow, std::string("Right"), {}, {}, 0});
    auto out = std::make_shared<Collector>();
    auto stream = capture().makeStream(ContentFilter::forDisplay(d), config(d.width, d.height), {});
    stream->addStreamOutput(out, SampleKind::screen);
    stream->startCapture();
    ASSERT_TRUE(out->waitFor(completeAfter(0)));
    std::vector<SampleBuffer> seen = out->snapshot();  // owns what `first` points into
    const SampleBuffer* first = firstComplete(seen);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->imageBuffer()->width(), 1280);
    EXPECT_EQ(first->imageBuffer()->height(), 1024);
    EXPECT_EQ(pixelAt(*first->imageBuffer(), 2150 - 1920, 150), opaque(kYellow));

    out->clear();
    for (uint32_t rgb : {kRed, kGreen, kWhite}) windows_.setColor(elsewhere, rgb);
    ASSERT_TRUE(out->waitFor([](const std::vector<SampleBuffer>& s) { return s.size() >= 10; }));
    for (const SampleBuffer& s : out->snapshot()) EXPECT_EQ(s.frameStatus(), FrameStatus::idle);
    stopAndWait(*stream);
}

TEST_F(X11Backend, PointerIsDrawnInOnlyWhenAsked) {
    windows_.create({600, 600, 300, 300, kWhite, std::string("Canvas"), {}, {}, 0});
    windows_.warpPointer(700, 700);
    const CaptureDisplay d = display(0);
    for (bool cursor : {true, false}) {
        SCOPED_TRACE(cursor);
        auto out = std::make_shared<Collector>();
        auto stream = capture().makeStream(ContentFilter::forDisplay(d), config(d.width, d.height, cursor), {});
        stream->addStreamOutput(out, SampleKind::screen);
        stream->startCapture();
        ASSERT_TRUE(out->waitFor(completeAfter(0)));
        std::vector<SampleBuffer> seen = out->snapshot();
        const PixelBuffer& img = *firstComplete(seen)->imageBuffer();
        int notWhite = 0;
        for (int y = 660; y < 740; ++y)
            for (int x = 660; x < 740; ++x) notWhite += pixelAt(img, x, y) != opaque(kWhite);
        if (cursor) {
            EXPECT_GT(notWhite, 10);
        } else {
            EXPECT_EQ(notWhite, 0);
        }
        stopAndWait(*stream);
    }
}

TEST_F(X11Backend, PointerMotionMakesAFrameComplete) {
    windows_.create({600, 600, 300, 300, kWhite, std::string("Canvas"), {}, {}, 0});
    windows_.warpPointer(650, 650);
    const CaptureDisplay d = display(0);
    auto out = std::make_shared<Collector>();
    auto stream = capture().makeStream(ContentFilter::forDisplay(d), config(d.width, d.height, true), {});
    stream->addStreamOutput(out, SampleKind::screen);
    stream->startCapture();
    ASSERT_TRUE(out->waitFor([](const std::vector<SampleBuffer>& s) {
        return s.size() >= 3 && s.back().frameStatus() == FrameStatus::idle;
    }));
    size_t mark = out->snapshot().size();
    windows_.warpPointer(800, 800);
    ASSERT_TRUE(out->waitFor(completeAfter(mark)));
    std::vector<SampleBuffer> seen = out->snapshot();
    const PixelBuffer& img = *firstComplete(seen, mark)->imageBuffer();
    int near = 0;
    for (int y = 780; y < 820; ++y)
        for (int x = 780; x < 820; ++x) near += pixelAt(img, x, y) != opaque(kWhite);
    EXPECT_GT(near, 10);
    stopAndWait(*stream);
}

struct WindowCase {
    const char* name;
    int64_t width, height;  // configured size
    int blackX;             // a column that must be letterbox black, or -1
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowCapture : public X11Backend, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowCapture, ReadsTheWindowsOwnPixelsWhileCovered) {
    const WindowCase& wc = GetParam();
    xcb_window_t target = windows_.create({100, 100, 320, 240, kRed, std::string("Target"), {}, {}, 0});
    windows_.create({50, 50, 600, 500, kBlue, std::string("Cover"), {}, {}, 0});
    ShareableContent c = capture().shareableContent(false, true);
    auto it = std::find_if(c.windows.begin(), c.windows.end(), [&](const CaptureWindow& w) { return w.windowID == target; });
    ASSERT_NE(it, c.windows.end());

    auto out = std::make_shared<Collector>();
    auto stream = capture().makeStream(ContentFilter::forWindow(*it), config(wc.width, wc.height), {});
    stream->addStreamOutput(out, SampleKind::screen);
    stream->startCapture();
    ASSERT_TRUE(out->waitFor(completeAfter(0)));
    std::vector<SampleBuffer> seen = out->snapshot();
    const PixelBuffer& img = *firstComplete(seen)->imageBuffer();
    ASSERT_EQ(img.width(), wc.width);
    ASSERT_EQ(img.height(), wc.height);
    EXPECT_EQ(pixelAt(img, int(wc.width / 2), int(wc.height / 2)), opaque(kRed));
    EXPECT_EQ(pixelAt(img, int(wc.width / 2), 2), opaque(kRed));
    if (wc.blackX >= 0) {
        EXPECT_EQ(pixelAt(img, wc.blackX, int(wc.height / 2)), opaque(0));
    } else {
        EXPECT_EQ(pixelAt(img, 2, 2), opaque(kRed));
    }

    // Drawing into the covered window reaches the capture too.
    size_t mark = out->snapshot().size();
    windows_.setColor(target, kGreen);
    ASSERT_TRUE(out->waitFor(completeAfter(mark)));
    EXPECT_EQ(pixelAt(*firstComplete(out->snapshot(), mark)->imageBuffer(), int(wc.width / 2), int(wc.height / 2)),
              opaque(kGreen));
    stopAndWait(*stream);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowCapture,
                         ::testing::Values(WindowCase{"native", 320, 240, -1}, WindowCase{"wider", 640, 240, 10},
                                           WindowCase{"smaller", 160, 120, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(X11Backend, AShrunkenWindowAveragesFineDetailInsteadOfSkippingIt) {
    // One-pixel red and black stripes shrunk to a third: every captured pixel covers three
    // stripes, so it is one or two thirds red. Skipping pixels gives full red or black.
    xcb_window_t target = windows_.create({100, 100, 300, 210, kWhite, std::string("Stripes"), {}, {}, 0});
    windows_.setStripes(target, kRed, 0x000000);
    ShareableContent c = capture().shareableContent(false, true);
    auto it = std::find_if(c.windows.begin(), c.windows.end(), [&](const CaptureWindow& w) { return w.windowID == target; });
    ASSERT_NE(it, c.windows.end());
    auto out = std::make_shared<Collector>();
    auto stream = capture().makeStream(ContentFilter::forWindow(*it), config(100, 70), {});
    stream->addStreamOutput(out, SampleKind::screen);
    stream->startCapture();
    ASSERT_TRUE(out->waitFor(completeAfter(0)));
    const PixelBuffer& img = *firstComplete(out->snapshot())->imageBuffer();
    ASSERT_EQ(img.width(), 100);
    ASSERT_EQ(img.height(), 70);
    int notRed = 0, extremes = 0, n = 0;
    double sum = 0;
    for (int y = 2; y < 68; ++y)
        for (int x = 2; x < 98; ++x, ++n) {
            const uint32_t p = pixelAt(img, x, y), r = (p >> 16) & 0xFF;
            notRed += p != opaque(r << 16);
            extremes += r < 40 || r > 215;
            sum += r;
        }
    EXPECT_EQ(notRed, 0) << "opaque, with red in the red byte only";
    EXPECT_EQ(extremes, 0) << pixelAt(img, 50, 35) << " " << pixelAt(img, 51, 35);
    EXPECT_NEAR(sum / n, 127.5, 20);
    stopAndWait(*stream);
}

TEST_F(X11Backend, ClosingTheCapturedWindowStopsTheStreamWithAnError) {
    TestWindows other;  // a separate client, so its window can vanish on its own
    xcb_window_t w = other.create({300, 300, 200, 200, kGreen, std::string("Doomed"), {}, {}, 0});
    CaptureWindow cw;
    cw.windowID = w;
    cw.frame = Rect{300, 300, 200, 200};
    auto out = std::make_shared<Collector>();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto stream = capture().makeStream(ContentFilter::forWindow(cw), config(200, 200), delegate);
    stream->addStreamOutput(out, SampleKind::screen);
    stream->startCapture();
    ASSERT_TRUE(out->waitFor(completeAfter(0)));
    xcb_destroy_window(other.conn(), w);
    other.sync();
    ASSERT_TRUE(delegate->waitForError());
    EXPECT_EQ(delegate->errors(), std::vector<std::string>{"The captured window was closed"});
    stopAndWait(*stream);
}

TEST_F(X11Backend, StartFailsForAWindowThatDoesNotExistAndStopWithoutStartSaysSo) {
    CaptureWindow missing;
    missing.windowID = 0x7FFFFF0;
    auto stream = capture().makeStream(ContentFilter::forWindow(missing), config(100, 100), {});
    stream->addStreamOutput(std::make_shared<Collector>(), SampleKind::screen);
    EXPECT_THROW(stream->startCapture(), PlatformError);
    EXPECT_EQ(stopAndWait(*stream), std::optional<std::string>("The stream is not capturing"));
    EXPECT_THROW(stream->addStreamOutput(std::make_shared<Collector>(), SampleKind::microphone), PlatformError);
}

TEST(X11Text, WindowNamesBecomeUtf8) {
    struct Case { std::vector<uint8_t> bytes; bool utf8; std::string expect; } cases[] = {
        {{'a', 'b'}, false, "ab"},
        {{'C', 'a', 'f', 0xE9}, false, "Caf\u00e9"},                // Latin-1 STRING
        {{'C', 'a', 'f', 0xC3, 0xA9}, true, "Caf\u00e9"},           // UTF8_STRING
        {{'x', 0xFF, 'y'}, true, "x\u00ffy"},                       // invalid UTF-8 read as Latin-1
        {{'t', 'i', 't', 0, 'j', 'u', 'n', 'k'}, true, "tit"},      // stops at a NUL
        {{0xE2, 0x82}, true, "\u00e2\u0082"},                       // truncated sequence
    };
    for (const Case& c : cases) EXPECT_EQ(x11::windowTextToUtf8(c.bytes, c.utf8), c.expect);
}

}  // namespace
}  // namespace orvo::test
