// The capture-output fan-out every backend delivers through: kinds kept apart, outputs held
// weakly and limited per kind, closing that ends even a delivery in progress, outputs added
// from inside a delivery, and adding and releasing outputs while another thread delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/capture_outputs.h"

namespace orvo {
namespace {

class Counter : public StreamOutputReceiver {
public:
    void didOutputSampleBuffer(const SampleBuffer&, SampleKind kind) override {
        ++received;
        if (kind != expected) ++wrongKind;
        if (onSample) onSample();
    }
    SampleKind expected = SampleKind::screen;
    std::atomic<int> received{0};
    std::atomic<int> wrongKind{0};
    std::function<void()> onSample;
};

SampleBuffer frame() { return SampleBuffer::screenFrame(nullptr, CMTime::make(1, 30), CMTime::make(1, 30), FrameStatus::idle); }

std::shared_ptr<Counter> counter(SampleKind kind) {
    auto c = std::make_shared<Counter>();
    c->expected = kind;
    return c;
}

TEST(CaptureOutputs, DeliversByKindInOrderUntilClosedEvenMidDelivery) {
    CaptureOutputs outputs;
    auto first = counter(SampleKind::screen), audio = counter(SampleKind::audio), second = counter(SampleKind::screen);
    ASSERT_TRUE(outputs.add(first, SampleKind::screen));
    ASSERT_TRUE(outputs.add(audio, SampleKind::audio));
    ASSERT_TRUE(outputs.add(second, SampleKind::screen));
    EXPECT_TRUE(outputs.has(SampleKind::screen));
    EXPECT_FALSE(outputs.has(SampleKind::microphone));

    outputs.deliver(frame(), SampleKind::screen);
    EXPECT_EQ(first->received, 1);
    EXPECT_EQ(second->received, 1);
    EXPECT_EQ(audio->received, 0);

    // The first output closes the set (as a stop or a stream error would): the second misses it.
    first->onSample = [&] { outputs.close(); };
    outputs.deliver(frame(), SampleKind::screen);
    EXPECT_EQ(first->received, 2);
    EXPECT_EQ(second->received, 1);
    first->onSample = nullptr;
    EXPECT_TRUE(outputs.collect(SampleKind::screen).empty());
    outputs.deliver(frame(), SampleKind::screen);
    EXPECT_EQ(first->received, 2);

    outputs.reopen();
    outputs.deliver(frame(), SampleKind::screen);
    EXPECT_EQ(first->received, 3);
    EXPECT_EQ(second->received, 2);
    EXPECT_EQ(first->wrongKind + second->wrongKind + audio->wrongKind, 0);
}

TEST(CaptureOutputs, HeldWeaklyAndLimitedPerKind) {
    CaptureOutputs outputs;
    std::vector<std::shared_ptr<Counter>> held;
    for (size_t i = 0; i < CaptureOutputs::kMaxPerKind; ++i) {
        held.push_back(counter(SampleKind::screen));
        ASSERT_TRUE(outputs.add(held.back(), SampleKind::screen)) << i;
    }
    auto extra = counter(SampleKind::screen);
    EXPECT_FALSE(outputs.add(extra, SampleKind::screen)) << "one more than a delivery can hold";
    auto audioOut = counter(SampleKind::audio);
    std::weak_ptr<Counter> audioWatch = audioOut;
    EXPECT_TRUE(outputs.add(audioOut, SampleKind::audio)) << "another kind has its own room";
    audioOut.reset();
    EXPECT_TRUE(audioWatch.expired()) << "the set must not keep outputs alive";
    EXPECT_TRUE(outputs.has(SampleKind::audio)) << "asked for, even though that output is gone";

    std::weak_ptr<Counter> gone = held.back();
    held.pop_back();
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(outputs.add(extra, SampleKind::screen)) << "a released output frees its place";
    outputs.deliver(frame(), SampleKind::screen);
    for (const auto& c : held) EXPECT_EQ(c->received, 1);
    EXPECT_EQ(extra->received, 1);

    held.clear();
    extra.reset();
    EXPECT_TRUE(outputs.collect(SampleKind::screen).empty());
}

TEST(CaptureOutputs, AnOutputMayAddAnotherFromInsideADelivery) {
    CaptureOutputs outputs;
    auto first = counter(SampleKind::screen), late = counter(SampleKind::screen);
    first->onSample = [&] {
        if (first->received == 1) outputs.add(late, SampleKind::screen);
    };
    outputs.add(first, SampleKind::screen);
    outputs.deliver(frame(), SampleKind::screen);
    EXPECT_EQ(late->received, 0) << "joins with the next sample";
    outputs.deliver(frame(), SampleKind::screen);
    EXPECT_EQ(late->received, 1);
}

TEST(CaptureOutputs, OutputsComeAndGoWhileAnotherThreadDelivers) {
    CaptureOutputs outputs;
    auto steady = counter(SampleKind::screen);
    outputs.add(steady, SampleKind::screen);
    constexpr int kSamples = 20000;
    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done.load()) {
            auto c = counter(SampleKind::screen);
            outputs.add(c, SampleKind::screen);
            std::this_thread::yield();
        }  // each released at the end of its turn, possibly mid-delivery
    });
    for (int i = 0; i < kSamples; ++i) outputs.deliver(frame(), SampleKind::screen);
    done = true;
    churn.join();
    EXPECT_EQ(steady->received, kSamples);
    EXPECT_EQ(steady->wrongKind, 0);
}

}  // namespace
}  // namespace orvo
