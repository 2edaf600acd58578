#include "control/stdout_sink.h"

#include <cerrno>
#include <chrono>

#include "control/response.h"

namespace orvo {

StdoutSink::StdoutSink(int fd) : fd_(fd) {
    writer_ = std::thread([this] { writerLoop(); });
}

StdoutSink::~StdoutSink() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void StdoutSink::push(Entry entry) {
    queuedBytes_ += entry.text.size();
    queue_.push_back(std::move(entry));
    changed_.notify_all();
}

void StdoutSink::send(const Response& response) {
    auto encoded = encodeResponse(response);
    if (!encoded) return;
    encoded->push_back('\n');
    MutexLock lock(mutex_);
    if (broken_) return;
    if (response.type == "level" && queuedBytes_ >= kLevelDropBytes) {
        ++droppedLevels_;
        return;
    }
    Entry e;
    if (pendingPlain_.empty()) {
        e.text = std::move(*encoded);
    } else {
        e.text = std::move(pendingPlain_);
        e.text += *encoded;
        pendingPlain_.clear();
    }
    push(std::move(e));
}

void StdoutSink::printLine(std::string_view line) {
    MutexLock lock(mutex_);
    if (broken_) return;
    pendingPlain_.append(line).push_back('\n');
}

void StdoutSink::logLater(const Logger& log, LogLevel level, std::string_view text) {
    MutexLock lock(mutex_);
    Entry e;
    e.toLog = true;
    e.text = std::string(text);
    e.logger = &log;
    e.level = level;
    push(std::move(e));
}

bool StdoutSink::writeAll(const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the parent is gone; end of input will tell us
        p += n;
        left -= size_t(n);
    }
    return true;
}

void StdoutSink::writerLoop() {
    nameCurrentThread("orvo.stdout");
    std::deque<Entry> batch;
    for (;;) {
        int64_t dropped = 0;
        {
            MutexLock lock(mutex_);
            writing_ = false;
            changed_.notify_all();
            while (queue_.empty() && !stopping_) changed_.wait(mutex_);
            if (stopping_) return;
            batch.swap(queue_);
            writing_ = true;
        }
        size_t bytes = 0;
        bool failed = false;
        for (Entry& e : batch) {
            bytes += e.text.size();
            if (e.toLog)
                e.logger->log(e.level, e.text);
            else if (!failed)
                failed = !writeAll(e.text);
        }
        batch.clear();
        {
            MutexLock lock(mutex_);
            queuedBytes_ -= bytes;
            if (failed && !broken_) {
                broken_ = true;
                for (const Entry& e : queue_) queuedBytes_ -= e.toLog ? 0 : e.text.size();
                std::erase_if(queue_, [](const Entry& e) { return !e.toLog; });
            }
            if (droppedLevels_ > 0 && queuedBytes_ < kLevelDropBytes) {
                dropped = droppedLevels_;
                droppedLevels_ = 0;
            }
        }
        if (dropped > 0)
            recorderLog().info("Standard output was not read: " + std::to_string(dropped) + " level reports dropped");
    }
}

bool StdoutSink::flush(Duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mutex_);
    while ((!queue_.empty() || writing_) && !broken_) {
        if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout) return false;
    }
    return true;
}

void StdoutSink::waitForRoom(size_t limit) {
    MutexLock lock(mutex_);
    while (queuedBytes_ >= limit && !broken_ && !stopping_) changed_.wait(mutex_);
}

}  // namespace orvo
