#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "micmonitor/mic_activity_event.h"
#include "micmonitor/mic_activity_monitor.h"

using namespace orvo;
using namespace std::chrono_literals;

namespace {

MicCapturingProcess proc(int32_t pid, std::optional<std::string> path = std::nullopt,
                         std::optional<std::string> name = std::nullopt, std::optional<std::string> id = std::nullopt) {
    return MicCapturingProcess{pid, std::move(id), std::move(name), std::move(path)};
}

}  // namespace

TEST(MicApp, OutermostBundleAndNameFallbacks) {
    using O = std::optional<std::string>;
    struct Case {
        MicCapturingProcess in;
        std::optional<MicApp> out;
    };
    const Case cases[] = {
        // An application nested in another names the outer one.
        {proc(10, "/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner"),
         MicApp{10, O(), O("Outer"), O("/Applications/Outer.app"),
                O("/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner")}},
        // A command-line tool: the executable's name, no bundle.
        {proc(11, "/usr/bin/arecord"), MicApp{11, O(), O("arecord"), O(), O("/usr/bin/arecord")}},
        // What the audio layer calls the application wins over any path; empty texts count as none.
        {proc(12, "/opt/Tool.app/bin/tool", "Recorder", "org.example.Recorder"),
         MicApp{12, O("org.example.Recorder"), O("Recorder"), O("/opt/Tool.app"), O("/opt/Tool.app/bin/tool")}},
        {proc(13, "/usr/bin/x", "", ""), MicApp{13, O(), O("x"), O(), O("/usr/bin/x")}},
        // ".app" is matched case-sensitively, the bundle's extension dropped once.
        {proc(14, "/opt/Big.APP/run"), MicApp{14, O(), O("run"), O(), O("/opt/Big.APP/run")}},
        {proc(15, "//srv//My.Tool.app/x"), MicApp{15, O(), O("My.Tool"), O("/srv/My.Tool.app"), O("//srv//My.Tool.app/x")}},
        {proc(16), MicApp{16, O(), O(), O(), O()}},
        // Without a pid there is nothing to list.
        {proc(0, "/usr/bin/x"), std::nullopt},
        {proc(-4, "/usr/bin/x", "X"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(micAppFor(c.in), c.out) << c.in.pid;
}

TEST(MicActivityEvent, PerProcessListsByPidOtherwiseDevicesDecide) {
    MicActivitySnapshot snap;
    snap.anyInputRunning = true;
    snap.capturing = {proc(300, "/usr/bin/c"), proc(0, "/usr/bin/nobody"), proc(100, "/usr/bin/a"), proc(200, "/usr/bin/b")};
    MicActivityEvent e = makeMicActivityEvent(true, snap);
    EXPECT_TRUE(e.active);
    EXPECT_TRUE(e.perProcess);
    ASSERT_EQ(e.apps.size(), 3u);
    EXPECT_EQ(e.apps[0].pid, 100);
    EXPECT_EQ(e.apps[1].pid, 200);
    EXPECT_EQ(e.apps[2].pid, 300);

    // A running device whose only user cannot be described is not "active" per process.
    snap.capturing = {proc(0)};
    EXPECT_EQ(makeMicActivityEvent(true, snap), (MicActivityEvent{false, true, {}}));
    // Without per-process information the devices decide and the list stays empty.
    snap.capturing = {proc(5, "/usr/bin/a")};
    EXPECT_EQ(makeMicActivityEvent(false, snap), (MicActivityEvent{true, false, {}}));
    snap.anyInputRunning = false;
    EXPECT_EQ(makeMicActivityEvent(false, snap), (MicActivityEvent{false, false, {}}));
}

TEST(MicActivityEvent, EncodesCompactWithTheResponseEscaping) {
    MicActivityEvent e{true, true, {MicApp{7, "org.x", "Caf\u00e9 \"Q\"\\", "/A.app", "/A.app/x"}, MicApp{9, {}, {}, {}, {}}}};
    EXPECT_EQ(encodeMicActivityEvent(e),
              "{\"type\":\"mic-activity\",\"active\":true,\"perProcess\":true,\"apps\":["
              "{\"pid\":7,\"bundleId\":\"org.x\",\"name\":\"Caf\u00e9 \\\"Q\\\"\\\\\",\"appPath\":\"\\/A.app\","
              "\"path\":\"\\/A.app\\/x\"},{\"pid\":9}]}");
    EXPECT_EQ(encodeMicActivityEvent({}), "{\"type\":\"mic-activity\",\"active\":false,\"perProcess\":false,\"apps\":[]}");
}

TEST(MicActivityMonitor, PollsFastInABurstSlowWhileActiveOtherwiseNot) {
    using M = MicActivityMonitor;
    const M::Clock::time_point t0{};
    const auto burstEnd = t0 + 3s;
    struct Case {
        bool active;
        M::Clock::time_point now;
        std::optional<M::Clock::duration> delay;
    };
    const Case cases[] = {
        {false, t0, 500ms},  {true, t0, 500ms},  {false, burstEnd - 1ms, 500ms},
        {false, burstEnd, std::nullopt}, {true, burstEnd, 5s}, {true, burstEnd + 60s, 5s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(M::pollDelay(c.active, c.now, burstEnd), c.delay) << c.active << " " << (c.now - t0).count();
}

namespace {

// A service whose state the test sets; notify() plays a listener.
class FakeService : public MicActivityService {
public:
    bool perProcess() const override { return true; }
    void startListening(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        changed_ = std::move(changed);
    }
    void stopListening() override {
        std::lock_guard lock(mutex_);
        changed_ = nullptr;
        ++stops;
    }
    MicActivitySnapshot snapshot() override {
        std::lock_guard lock(mutex_);
        ++snapshots;
        return state_;
    }
    void set(MicActivitySnapshot s, bool notify) {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            state_ = std::move(s);
            if (notify) changed = changed_;
        }
        if (changed) changed();
    }
    int snapshotCount() {
        std::lock_guard lock(mutex_);
        return snapshots;
    }
    int stops = 0;

private:
    std::mutex mutex_;
    std::function<void()> changed_;
    MicActivitySnapshot state_;
    int snapshots = 0;
};

class Events {
public:
    void add(const MicActivityEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    std::vector<MicActivityEvent> waitFor(size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (events_.size() >= n) return events_;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<MicActivityEvent> events_;
};

}  // namespace

TEST(MicActivityMonitor, WritesTheFirstStateThenOnlyChanges) {
    FakeService service;
    Events events;
    MicActivityMonitor monitor(service, [&](const MicActivityEvent& e) { events.add(e); });
    monitor.start();
    ASSERT_EQ(events.waitFor(1).size(), 1u);
    EXPECT_EQ(events.waitFor(1)[0], (MicActivityEvent{false, true, {}}));

    MicActivitySnapshot two{true, {proc(42, "/usr/bin/b"), proc(7, "/usr/bin/a")}};
    service.set(two, true);
    std::vector<MicActivityEvent> seen = events.waitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[1].apps.size(), 2u);
    EXPECT_EQ(seen[1].apps[0].pid, 7);

    // Notified again with nothing new: it looks, and says nothing.
    int before = service.snapshotCount();
    service.set(two, true);
    for (int i = 0; i < 200 && service.snapshotCount() == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(service.snapshotCount(), before);
    // A change nobody announced is found by the burst's polls.
    service.set({true, {proc(7, "/usr/bin/a")}}, false);
    seen = events.waitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].apps.size(), 1u);

    monitor.stop();
    EXPECT_EQ(service.stops, 1);
    service.set({}, true);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events.waitFor(0).size(), 3u);
}
