// The standard-output sink when the parent stops reading: level reports go first, every other
// response arrives afterwards in order, input is held while too much waits, and a parent that
// has gone releases everything.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/stdout_sink.h"

using namespace orvo;
using namespace std::chrono_literals;

namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
        ::fcntl(write, F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Everything until `until` appears in the text read, split into lines.
    std::vector<std::string> readUntil(const std::string& until) {
        std::string text;
        char buf[65536];
        while (text.find(until) == std::string::npos) {
            ssize_t n = ::read(read, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }
};

Response level() {
    Response r;
    r.type = "level";
    r.rms = -20;
    r.peak = -10;
    r.micRms = -60;
    r.micPeak = -60;
    return r;
}

}  // namespace

TEST(StdoutSink, LevelsAreDroppedFirstAndEveryOtherResponseArrivesInOrder) {
    Pipe pipe;
    StdoutSink sink(pipe.write);
    constexpr int kLevels = 6000;  // about 600 KB: well past the point where levels are dropped
    int debugs = 0;
    for (int i = 0; i < kLevels; ++i) {
        sink.send(level());
        if (i % 100 == 0) {
            sink.printLine("plain " + std::to_string(debugs));
            sink.send(Response::debug("n=" + std::to_string(debugs++)));
        }
    }
    sink.send(Response::withState("status", "stopped"));
    std::vector<std::string> lines = pipe.readUntil("\"stopped\"");
    ASSERT_TRUE(sink.flush(10s));

    std::vector<std::string> expected;
    int levels = 0;
    std::vector<std::string> others;
    for (const std::string& l : lines) {
        if (l.rfind("{\"type\":\"level\"", 0) == 0)
            ++levels;
        else
            others.push_back(l);
    }
    for (int i = 0; i < debugs; ++i) {
        expected.push_back("plain " + std::to_string(i));
        expected.push_back("{\"type\":\"debug\",\"state\":\"n=" + std::to_string(i) + "\"}");
    }
    expected.push_back("{\"type\":\"status\",\"state\":\"stopped\"}");
    EXPECT_EQ(others, expected);
    EXPECT_LT(levels, kLevels);
    EXPECT_GT(levels, 1000);  // only the excess goes
}

TEST(StdoutSink, InputWaitsWhileTooMuchIsUnreadAndAGoneParentReleasesIt) {
    ::signal(SIGPIPE, SIG_IGN);  // as the helper does: a closed pipe is a failed write
    Pipe pipe;
    StdoutSink sink(pipe.write);
    const std::string big(2000, 'x');
    for (size_t queued = 0; queued < 2 * StdoutSink::kInputHoldBytes; queued += big.size())
        sink.send(Response::debug(big));

    std::atomic<bool> released{false};
    std::thread reader([&] {
        sink.waitForRoom();
        released = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(released.load());  // the parent has not read anything yet
    ::close(pipe.read);             // the parent goes away
    pipe.read = -1;
    reader.join();
    EXPECT_TRUE(released.load());
    EXPECT_TRUE(sink.flush(10s));
    sink.send(Response::debug("after"));  // dropped without a wait
    EXPECT_TRUE(sink.flush(10s));
}
