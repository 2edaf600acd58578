#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/executor.h"

using namespace orvo;
using namespace std::chrono_literals;

namespace {

// A count that tasks raise and the test waits on; the wait's limit only guards against a hang.
class Counter {
public:
    void add() {
        std::lock_guard lock(m_);
        ++n_;
        cv_.notify_all();
    }
    bool waitFor(int n, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard lock(m_);
        return n_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

// Tasks that block until a later task runs: with a pool of fixed size they would all wait forever.
TEST(Executor, BlockedTasksNeverKeepALaterTaskWaiting) {
    Executor executor;
    Completion<bool> release;
    Counter done;
    constexpr int kBlocked = 12;
    for (int i = 0; i < kBlocked; ++i)
        executor.post([&] {
            release.wait();
            done.add();
        });
    executor.post([setter = release.setter()] { setter(true); });
    EXPECT_TRUE(done.waitFor(kBlocked));
}

// Blocking tasks posted far faster than they finish: a lane never runs more than its width at
// once, so the pool grows by no more than that; with width one it keeps their order.
TEST(Executor, LaneHoldsNoMoreThreadsThanItsWidthAndWidthOneKeepsOrder) {
    for (size_t width : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(width);
        Executor executor;
        constexpr int kTasks = 300;
        Lane lane(executor, width);
        std::mutex m;
        std::vector<int> order;
        std::atomic<int> inside{0};
        std::atomic<int> mostInside{0};
        Completion<bool> release;
        Counter done;
        for (int i = 0; i < kTasks; ++i)
            lane.post([&, i] {
                int now = inside.fetch_add(1) + 1;
                for (int seen = mostInside.load(); now > seen && !mostInside.compare_exchange_weak(seen, now);) {
                }
                {
                    std::lock_guard lock(m);
                    order.push_back(i);
                }
                if (i < int(width)) release.wait();  // the first ones hold every runner for a while
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                inside.fetch_sub(1);
                done.add();
            });
        ASSERT_TRUE(eventually([&] { return inside.load() == int(width); }));
        EXPECT_EQ(executor.threadCount(), width);
        release.setter()(true);
        ASSERT_TRUE(done.waitFor(kTasks));
        EXPECT_EQ(mostInside.load(), int(width));
        EXPECT_LE(executor.threadCount(), width);
        std::lock_guard lock(m);
        ASSERT_EQ(order.size(), size_t(kTasks));
        if (width == 1) {
            for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
        }
    }
}

// Flag, wake, join: once cancel() returns no run is under way and none follows.
TEST(Executor, TimerCancelWaitsForARunningHandlerAndNothingFollows) {
    Executor executor;
    Timer timer(executor);
    std::atomic<bool> inHandler{false};
    std::atomic<int> runs{0};
    Counter entered;
    timer.start(Duration::zero(), 1ms, [&] {
        inHandler = true;
        entered.add();
        std::this_thread::sleep_for(20ms);
        runs.fetch_add(1);
        inHandler = false;
    });
    ASSERT_TRUE(entered.waitFor(3));
    timer.cancel();
    EXPECT_FALSE(inHandler.load());
    int after = runs.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), after);
}

TEST(Executor, TimerCancelledFromItsOwnHandlerEndsAfterThatRun) {
    Executor executor;
    Timer timer(executor);
    std::atomic<int> runs{0};
    Counter done;
    timer.start(Duration::zero(), 1ms, [&] {
        if (runs.fetch_add(1) == 2) {
            timer.cancel();  // must not wait for itself
            done.add();
        }
    });
    ASSERT_TRUE(done.waitFor(1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), 3);
}

TEST(Executor, OneShotTimerOnTheTimerThreadFiresOnce) {
    Executor executor;
    Timer timer(executor);
    Counter fired;
    timer.start(5ms, std::nullopt, [&] { fired.add(); }, Timer::RunOn::timerThread);
    ASSERT_TRUE(fired.waitFor(1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fired.value(), 1);
}

// The timer thread waits for the earliest deadline with the lock let go; a shutdown then frees
// every entry, that one included, while the wait still has to read its deadline on waking. The
// race is a matter of scheduling, hence a few rounds.
TEST(Executor, ShutdownWhileTheTimerThreadWaitsForALaterTimer) {
    for (int round = 0; round < 20; ++round) {
        Executor executor;
        Timer timer(executor);
        std::atomic<bool> fired{false};
        timer.start(1h, std::nullopt, [&] { fired = true; }, Timer::RunOn::timerThread);
        std::this_thread::sleep_for(5ms);  // the timer thread is in its wait by now
        executor.shutdown();
        timer.cancel();
        EXPECT_FALSE(fired.load());
    }
}

// A stop that outlives its caller's limit stays one of the pool's threads, and shutdown wakes
// and joins it.
TEST(Executor, WorkPastItsLimitIsStillJoinedByShutdown) {
    auto executor = std::make_unique<Executor>();
    Completion<bool> never;  // a stop completion that never comes
    std::atomic<bool> returned{false};
    bool inTime = runWithin(*executor, 20ms, [&](std::stop_token stop) {
        never.wait(stop);
        returned = true;
    });
    EXPECT_FALSE(inTime);
    EXPECT_FALSE(returned.load());
    EXPECT_GE(executor->threadCount(), 1u);
    executor->shutdown();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(executor->threadCount(), 0u);
}

TEST(Executor, SpawnedTaskStopsOnRequestAndJoins) {
    Executor executor;
    Counter started;
    auto task = spawn(executor, [&](std::stop_token stop) {
        started.add();
        Completion<bool>().wait(stop);
    });
    ASSERT_TRUE(started.waitFor(1));
    EXPECT_FALSE(task->joinFor(10ms));
    task->requestStop();
    task->join();
    EXPECT_TRUE(task->isDone());
}

TEST(Executor, IdleThreadsEndAndShutdownDropsTasksNotStarted) {
    Executor::Options options;
    options.idleTimeout = 20ms;
    Executor executor(options);
    Counter done;
    for (int i = 0; i < 4; ++i) executor.post([&] { done.add(); });
    ASSERT_TRUE(done.waitFor(4));
    EXPECT_TRUE(eventually([&] { return executor.threadCount() == 0; }));

    // A cancelled timer whose run was still queued at shutdown must not leave cancel() waiting.
    Timer timer(executor);
    Completion<bool> hold;
    executor.post([&] { hold.wait(executor.stopToken()); });
    timer.start(Duration::zero(), std::nullopt, [] {});
    executor.shutdown();
    timer.cancel();
    EXPECT_FALSE(executor.post([] {}));
}
