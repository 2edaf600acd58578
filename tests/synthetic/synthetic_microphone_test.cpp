// Microphone engine and audio devices of the synthetic backend: tap blocks, device selection,
// start failures and scripted unplug / replug / default changes.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/host_clock.h"
#include "platform/platform_error.h"
#include "platform/synthetic/synthetic_audio_engine.h"
#include "synthetic_test_support.h"

namespace orvo::synthetic {
namespace {

using testing::platformWith;
using testing::Signal;

// Deep copy of one tap delivery, so the checks can run after the callback has returned. Samples
// are indexed channels[c][n] whatever layout the source buffer had.
struct TapRecord {
    AudioFormat format;
    uint32_t frames = 0;
    bool hostTimeValid = false;
    uint64_t hostTime = 0;
    std::vector<std::vector<float>> channels;  // de-interleaved copy
    int64_t deliveredAtNs = 0;
    std::string thread;
};

// Puts the host clock in nanoseconds, the unit in which these tests read hostTime.
int64_t nowNs() { return int64_t(hostClockSeconds() * 1e9); }

// Name of the calling thread. The buffer starts zero-filled, so a lookup that writes nothing gives
// an empty string.
std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Collects the blocks of one engine. The callback from block() captures this object by plain
// pointer, so the Tap must stay alive as long as the engine can still deliver.
struct Tap {
    std::mutex mutex;
    std::vector<TapRecord> blocks;
    Signal arrived;

    AudioEngine::TapBlock block() {
        return [this](const AudioPCMBufferView& v, const AudioTime& t) {
            // The delivery time is taken here, before the samples are copied, so copying does not
            // inflate it. The braces follow the field order of TapRecord, with channels still
            // empty.
            TapRecord r{*v.format, v.frameLength, t.hostTimeValid, t.hostTime, {}, nowNs(), threadName()};
            const uint32_t ch = v.format->channels;
            r.channels.assign(ch, std::vector<float>(v.frameLength));
            // For frame 3 of channel 1 in stereo, interleaved data is read at channelData[0][3 * 2
            // + 1], index 7, and planar data at channelData[1][3].
            for (uint32_t c = 0; c < ch; ++c)
                for (uint32_t n = 0; n < v.frameLength; ++n)
                    r.channels[c][n] = v.format->interleaved ? v.channelData[0][n * ch + c] : v.channelData[c][n];
            {
                // The record is stored before the signal is bumped, so a count of n means that n
                // blocks are in the vector. The lock ends first, so a woken test does not block on
                // it.
                std::lock_guard lock(mutex);
                blocks.push_back(std::move(r));
            }
            arrived.bump();
        };
    }
};

// Every sample must be amplitude * sin(2π f t) at its own host time.
void expectTone(const TapRecord& r, double frequency, double amplitude) {
    // hostTime is the time of the first frame, and frame n follows n / sampleRate seconds later.
    const double t0 = double(r.hostTime) * 1e-9;
    for (uint32_t n = 0; n < r.frames; ++n) {
        // The phase comes from absolute host time, not from the start of the block. fmod keeps
        // only the fraction of a cycle, so sin gets a small argument: 1000 Hz at 5.00025 s is
        // 5000.25 cycles, which becomes 0.25 and gives the full amplitude.
        const double expected =
            amplitude * std::sin(2 * M_PI * std::fmod(frequency * (t0 + double(n) / r.format.sampleRate), 1.0));
        // A failed ASSERT leaves only this helper, so a bad block reports its first wrong sample
        // and the calling test goes on.
        for (const auto& ch : r.channels) ASSERT_NEAR(ch[n], expected, 2e-3) << "sample " << n;
    }
}

// Covers planar stereo, planar mono and interleaved stereo. The first case sets no format and so
// pins the default of 44100 Hz planar stereo.
TEST(SyntheticMicrophone, TapBlocksCarryTheHardwareFormatToneAndHostTime) {
    struct Case { const char* microphone; AudioFormat format; };
    const Case cases[] = {
        {R"("microphone": {})", AudioFormat{44100, 2, false}},
        {R"("microphone": {"hardwareFormat": {"sampleRate": 48000, "channels": 1, "interleaved": false}})",
         AudioFormat{48000, 1, false}},
        {R"("microphone": {"hardwareFormat": {"sampleRate": 48000, "channels": 2, "interleaved": true}})",
         AudioFormat{48000, 2, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.microphone);
        auto platform = platformWith(c.microphone);
        auto engine = platform->audio().makeEngine();
        EXPECT_TRUE(engine->hasInputAudioUnit());
        const AudioFormat hw = engine->inputHardwareFormat();
        EXPECT_EQ(hw.sampleRate, c.format.sampleRate);
        EXPECT_EQ(hw.channels, c.format.channels);
        EXPECT_EQ(hw.interleaved, c.format.interleaved);
        Tap tap;
        engine->installTap(4096, tap.block());
        engine->prepare();
        // Lower bound for the host times: no block may claim to begin before start() was called.
        const int64_t before = nowNs();
        engine->start();
        // Three blocks give at least two gaps between neighbours for the spacing check below.
        ASSERT_TRUE(tap.arrived.waitFor(3));
        engine->stop();
        // Taken after stop(), so it is also the final count that the check at the end of the loop
        // compares with.
        const size_t count = tap.blocks.size();

        // 4096 frames last about 92.9 ms at 44100 Hz and about 85.3 ms at 48000 Hz.
        const double blockNs = 4096 * 1e9 / c.format.sampleRate;
        for (size_t i = 0; i < count; ++i) {
            const TapRecord& r = tap.blocks[i];
            EXPECT_EQ(r.frames, 4096u);
            EXPECT_EQ(r.format.sampleRate, c.format.sampleRate);
            EXPECT_EQ(r.format.channels, c.format.channels);
            EXPECT_EQ(r.format.interleaved, c.format.interleaved);
            EXPECT_EQ(r.thread, "orvo.synmic");
            ASSERT_TRUE(r.hostTimeValid);
            // The 1000 ns of slack here and in the next check absorb rounding between seconds in a
            // double and whole nanoseconds.
            EXPECT_GE(int64_t(r.hostTime), before - 1000);
            // A live microphone cannot hand over a block until its last frame has been recorded,
            // so delivery must come at least one block length after hostTime.
            EXPECT_GE(r.deliveredAtNs + 1000, int64_t(r.hostTime) + int64_t(blockNs)) << "delivered before its end";
            if (i > 0) {
                // Neighbouring blocks must join to within 1 ns, which rules out gaps, overlaps and
                // drift from the delivery thread's wake-up times.
                EXPECT_NEAR(double(r.hostTime - tap.blocks[i - 1].hostTime), blockNs, 1.0);
            }
            expectTone(r, 1000, 0.25);
        }
        // Longer than the longest block, about 93 ms, so a delivery thread that was still running
        // would show up in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(tap.blocks.size(), count) << "blocks after stop()";
    }
}

// Selecting an input by device ID: which IDs are refused, what a refusal leaves in place, and that
// a running engine cannot be switched.
TEST(SyntheticMicrophone, SetInputDeviceStatuses) {
    // platformWith appends this after its own audioInputs key, and the 48000 Hz mono checks below
    // hold only if the later list wins.
    auto platform = platformWith(R"("audioInputs": [
        {"uid": "synthetic-mic-1", "name": "Synthetic Microphone", "deviceID": 100, "default": true},
        {"uid": "synthetic-mic-2", "name": "Synthetic Headset", "deviceID": 101,
         "tone": {"frequency": 500, "amplitude": 0.5},
         "hardwareFormat": {"sampleRate": 48000, "channels": 1}},
        {"uid": "synthetic-mic-3", "name": "Drawer Microphone", "deviceID": 102, "plugged": false}])");
    AudioDeviceServices& audio = platform->audio();
    EXPECT_EQ(audio.deviceIDForUID("synthetic-mic-2"), 101u);
    // An ID of 0 means that no such device is present now, so an unplugged device and an unknown
    // UID look the same to the caller.
    EXPECT_EQ(audio.deviceIDForUID("synthetic-mic-3"), 0u) << "unplugged";
    EXPECT_EQ(audio.deviceIDForUID("nope"), 0u);

    auto engine = audio.makeEngine();
    // 9999 belongs to no device, while 102 is in the scene but unplugged. Both give the same
    // status, and neither may move the engine off its current input.
    EXPECT_EQ(engine->setInputDevice(9999), kInvalidDeviceStatus);
    EXPECT_EQ(engine->setInputDevice(102), kInvalidDeviceStatus);
    EXPECT_EQ(engine->inputHardwareFormat().sampleRate, 44100) << "still on the default input";
    EXPECT_EQ(engine->setInputDevice(101), 0);
    EXPECT_EQ(engine->inputHardwareFormat().sampleRate, 48000);
    EXPECT_EQ(engine->inputHardwareFormat().channels, 1u);

    Tap tap;
    engine->installTap(4096, tap.block());
    engine->start();
    // The call names a valid, plugged device, so the refusal can only come from the engine
    // running. The 500 Hz tone checked below shows that device 101 stayed in use.
    EXPECT_EQ(engine->setInputDevice(100), kCannotDoInCurrentContextStatus);
    ASSERT_TRUE(tap.arrived.waitFor(1));
    engine->stop();
    std::lock_guard lock(tap.mutex);
    expectTone(tap.blocks[0], 500, 0.5);
}

// Three ways for start() to throw: an error scripted for the microphone, a default input that is
// unplugged, and no inputs at all. The last two share one message.
TEST(SyntheticMicrophone, StartFailures) {
    struct Case { const char* keys; const char* message; };
    const Case cases[] = {
        {R"("microphone": {"startError": "Input device is busy"})", "Input device is busy"},
        {R"("audioInputs": [{"uid": "m", "name": "M", "default": true, "plugged": false}])", kEngineStartFailure},
        {R"("audioInputs": [])", kEngineStartFailure},
    };
    for (const Case& c : cases) {
        auto platform = platformWith(c.keys);
        auto engine = platform->audio().makeEngine();
        try {
            engine->start();
            // Reached only when start() did not throw. ADD_FAILURE does not leave the test, so the
            // remaining cases still run.
            ADD_FAILURE() << "started: " << c.keys;
        } catch (const PlatformError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The temporary platform lives until the end of this full expression, so it outlasts the
    // engine made from it.
    EXPECT_FALSE(platformWith(R"("microphone": {"noAudioUnit": true})")->audio().makeEngine()->hasInputAudioUnit());
}

// Counts configuration-change notifications and notes the thread each one ran on. As with Tap, the
// callback holds a plain pointer, so this object must outlive its use by the engine.
struct Observed {
    Signal calls;
    std::mutex mutex;
    std::vector<std::string> threads;
    std::function<void()> observer() {
        return [this] {
            {
                // Stored before the bump, so threads[0] exists once waitFor(1) has returned true.
                std::lock_guard lock(mutex);
                threads.push_back(threadName());
            }
            calls.bump();
        };
    }
};

// Keeps the order of the list, so comparing the result checks the order of the devices as well as
// which ones are present.
std::vector<std::string> uids(const std::vector<CaptureDeviceInfo>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.uniqueID);
    return out;
}

TEST(SyntheticMicrophone, UnplugAndReplugMoveTheDefaultAndNotifyAffectedEngines) {
    auto platform = platformWith(R"("events": [
        {"at": 0.3, "action": "unplug", "uid": "synthetic-mic-1"},
        {"at": 0.6, "action": "replug", "uid": "synthetic-mic-1"}])");
    AudioDeviceServices& audio = platform->audio();
    auto followsDefault = audio.makeEngine();
    auto onHeadset = audio.makeEngine();
    // An explicit choice binds this engine to the headset, so changes to the default should not
    // concern it.
    ASSERT_EQ(onHeadset->setInputDevice(101), 0);
    Observed defaultObserved, headsetObserved;
    followsDefault->setConfigurationChangeObserver(defaultObserved.observer());
    onHeadset->setConfigurationChangeObserver(headsetObserved.observer());
    Tap defaultTap, headsetTap;
    followsDefault->installTap(4096, defaultTap.block());
    onHeadset->installTap(4096, headsetTap.block());
    followsDefault->start();  // starts the event clock
    onHeadset->start();

    // The checks that follow describe the state between the unplug at 0.3 s and the replug at 0.6
    // s, so nothing slow may be put between them.
    ASSERT_TRUE(defaultObserved.calls.waitFor(1));
    EXPECT_EQ(audio.defaultAudioInput()->uniqueID, "synthetic-mic-2");
    EXPECT_EQ(uids(audio.discoverMicrophones()), std::vector<std::string>{"synthetic-mic-2"});
    EXPECT_EQ(audio.deviceIDForUID("synthetic-mic-1"), 0u);
    // Read after the notification, when the interrupted engine should already have stopped
    // delivering, so this count must not grow.
    const size_t defaultBlocks = defaultTap.arrived.count();
    const int headsetBlocks = headsetTap.arrived.count();

    // After the replug the default is back, and nothing else reaches the stopped engine.
    for (int i = 0; i < 100 && audio.defaultAudioInput()->uniqueID != "synthetic-mic-1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The polling gives up after 100 rounds of 20 ms, about two seconds, and this check then
    // reports a replug that never came.
    EXPECT_EQ(audio.defaultAudioInput()->uniqueID, "synthetic-mic-1");
    // The replugged device returns to its old place in the list instead of going to the end, and
    // it keeps its device ID.
    EXPECT_EQ(uids(audio.discoverMicrophones()), (std::vector<std::string>{"synthetic-mic-1", "synthetic-mic-2"}));
    EXPECT_EQ(audio.deviceIDForUID("synthetic-mic-1"), 100u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The replug changes the default a second time, but an engine that has been interrupted and
    // not restarted must not be notified again.
    EXPECT_EQ(defaultObserved.calls.count(), 1);
    EXPECT_EQ(size_t(defaultTap.arrived.count()), defaultBlocks) << "the interrupted engine still delivers";
    {
        std::lock_guard lock(defaultObserved.mutex);
        EXPECT_EQ(defaultObserved.threads[0], "orvo.synevents");
    }
    // The engine bound to the headset saw neither event and kept delivering.
    EXPECT_EQ(headsetObserved.calls.count(), 0);
    EXPECT_GT(headsetTap.arrived.count(), headsetBlocks);
    // Locals are destroyed in reverse order, so the taps and observers go before the engines.
    // Stopping first ends the callbacks that point into them.
    onHeadset->stop();
    followsDefault->stop();
}

TEST(SyntheticMicrophone, ObserverCanStopAndRestartTheEngineLikeAReconnect) {
    auto platform = platformWith(R"("events": [{"at": 0.2, "action": "unplug", "uid": "synthetic-mic-1"},
                                               {"at": 0.5, "action": "unplug", "uid": "synthetic-mic-2"}])");
    AudioDeviceServices& audio = platform->audio();
    std::unique_ptr<AudioEngine> engine = audio.makeEngine();
    Observed observed;
    Tap tap;
    engine->setConfigurationChangeObserver([&] {
        engine->removeTap();
        engine->stop();  // on the event thread, from inside the notification
        // Signalled last, so when waitFor(1) returns, the tap is removed and the engine stopped,
        // and the test thread can set it up again.
        observed.observer()();
    });
    engine->installTap(4096, tap.block());
    engine->start();
    ASSERT_TRUE(observed.calls.waitFor(1));

    // Reconnect to the new default: the headset, with its own tone.
    ASSERT_EQ(audio.defaultAudioInput()->uniqueID, "synthetic-mic-2");
    // A fresh Tap, so blocks[0] below is certain to come from the restarted engine and not from
    // the first run.
    Tap second;
    engine->installTap(4096, second.block());
    engine->start();
    ASSERT_TRUE(second.arrived.waitFor(1));
    {
        std::lock_guard lock(second.mutex);
        expectTone(second.blocks[0], 500, 0.5);
    }
    // Unplugging the last input leaves no default and notifies again; a start then fails.
    ASSERT_TRUE(observed.calls.waitFor(2));
    EXPECT_FALSE(audio.defaultAudioInput());
    EXPECT_TRUE(audio.discoverMicrophones().empty());
    EXPECT_THROW(engine->start(), PlatformError);
}

TEST(SyntheticMicrophone, SetDefaultNotifiesOnlyEnginesFollowingTheDefault) {
    auto platform = platformWith(R"("events": [{"at": 0.2, "action": "setDefault", "uid": "synthetic-mic-2"}])");
    AudioDeviceServices& audio = platform->audio();
    auto follows = audio.makeEngine();
    auto pinned = audio.makeEngine();
    // Device 100 is also the default at this point. What separates the two engines is the explicit
    // choice, not the device they use.
    ASSERT_EQ(pinned->setInputDevice(100), 0);
    Observed followsObserved, pinnedObserved;
    follows->setConfigurationChangeObserver(followsObserved.observer());
    pinned->setConfigurationChangeObserver(pinnedObserved.observer());
    follows->start();
    pinned->start();
    ASSERT_TRUE(followsObserved.calls.waitFor(1));
    EXPECT_EQ(audio.defaultAudioInput()->uniqueID, "synthetic-mic-2");
    EXPECT_EQ(uids(audio.discoverMicrophones()), (std::vector<std::string>{"synthetic-mic-1", "synthetic-mic-2"}));
    // A missing notification can only be seen by waiting. The other engine has already been
    // notified, so this gives a stray call time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pinnedObserved.calls.count(), 0);
    pinned->stop();
}

TEST(SyntheticMicrophone, HangingStopEndsDeliveryButNeverReturns) {
    auto platform = platformWith(R"("microphone": {"stopHangs": true})");
    // The engine and its stuck caller are left behind on purpose: nothing can get them back.
    AudioEngine* engine = platform->audio().makeEngine().release();
    auto tap = std::make_shared<Tap>();
    engine->installTap(4096, tap->block());
    engine->start();
    ASSERT_TRUE(tap->arrived.waitFor(1));
    // Shared with the detached thread, which may outlive this function, so the flag cannot be a
    // local variable.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread([engine, returned] {
        engine->stop();
        *returned = true;
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Counted 150 ms after the stop began, so a block already on its way has had time to land.
    const int blocks = tap->arrived.count();
    // Longer than two blocks at 44100 Hz, about 186 ms, so continued delivery would change the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(tap->arrived.count(), blocks);
    EXPECT_FALSE(*returned);
}

// parseScene takes a whole JSON object, unlike the fragments given to platformWith. The scripts
// cover unknown words, numbers out of range, a fractional sample rate, a UID that names no device
// and text in place of a number.
TEST(SyntheticScene, RejectsBadScripts) {
    const char* bad[] = {
        R"({"capture": {"audioLayout": "diagonal"}})",
        R"({"capture": {"frameStatuses": [{"from": 0, "to": 1, "status": "sleepy"}]}})",
        R"({"capture": {"audioBlockFrames": 0}})",
        R"({"capture": {"systemTone": {"amplitude": 2}}})",
        R"({"microphone": {"hardwareFormat": {"sampleRate": 12.5}}})",
        R"({"microphone": {"hardwareFormat": {"channels": 0}}})",
        R"({"events": [{"at": 1, "action": "unplug", "uid": "ghost"}]})",
        R"({"audioInputs": [{"uid": "a", "name": "A"}], "events": [{"at": 1, "action": "explode", "uid": "a"}]})",
        R"({"capture": {"failMainStreamAfter": {"seconds": "soon"}}})",
    };
    for (const char* text : bad) EXPECT_THROW(parseScene(text), std::runtime_error) << text;
}

}  // namespace
}  // namespace orvo::synthetic
