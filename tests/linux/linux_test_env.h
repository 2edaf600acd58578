#pragma once
// Whether the real services answer, for skipping, and helpers shared by the real-stack tests.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/capture_service.h"

namespace orvo::test {

inline bool xDisplayAnswers() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool ok = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    return ok;
}

// The private servers of scripts/with-test-services.sh, whose layout the tests know.
inline bool privateX() { return std::getenv("ORVO_TEST_PRIVATE_X") != nullptr; }
inline bool privatePulse() { return std::getenv("ORVO_TEST_PRIVATE_PULSE") != nullptr; }

#define ORVO_REQUIRE_PRIVATE_X()                                                                  \
    do {                                                                                          \
        if (!::orvo::test::xDisplayAnswers()) GTEST_SKIP() << "no X display answers";             \
        if (!::orvo::test::privateX()) GTEST_SKIP() << "needs the private Xvfb of with-test-services.sh"; \
    } while (0)

// Collects what a capture stream delivers and lets a test wait for a condition on it.
class Collector : public StreamOutputReceiver {
public:
    void didOutputSampleBuffer(const SampleBuffer& sample, SampleKind kind) override {
        {
            std::lock_guard lock(mutex_);
            samples_.push_back(sample);
            kinds_.push_back(kind);
        }
        cv_.notify_all();
    }
    // Waits until pred(samples) holds; false after `limit` (a generous bound, not a measurement).
    bool waitFor(const std::function<bool(const std::vector<SampleBuffer>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(samples_); });
    }
    std::vector<SampleBuffer> snapshot() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<SampleKind> kinds() {
        std::lock_guard lock(mutex_);
        return kinds_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        samples_.clear();
        kinds_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SampleBuffer> samples_;
    std::vector<SampleKind> kinds_;
};

class RecordingDelegate : public CaptureStreamDelegate {
public:
    void streamDidStopWithError(CaptureStream&, const std::string& error) override {
        {
            std::lock_guard lock(mutex_);
            errors_.push_back(error);
        }
        cv_.notify_all();
    }
    bool waitForError(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return !errors_.empty(); });
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> errors_;
};

// Stops a stream and waits for its completion.
inline std::optional<std::string> stopAndWait(CaptureStream& stream) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> result;
    stream.stopCapture([&](std::optional<std::string> err) {
        std::lock_guard lock(m);
        result = err;
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return result;
}

}  // namespace orvo::test
