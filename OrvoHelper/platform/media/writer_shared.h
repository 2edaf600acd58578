#pragma once
// State one writer shares with its inputs: status, first error, session start and the file.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvo/thread_annotations.h"
#include "platform/media/muxer.h"
#include "platform/media_time.h"
#include "platform/movie_writer.h"

namespace orvo::media {

struct WriterShared {
    using Status = MovieWriter::Status;

    std::atomic<Status> status{Status::unknown};
    std::unique_ptr<Muxer> muxer;  // set by startWriting before any encoder thread runs

    bool writing() const { return status.load(std::memory_order_acquire) == Status::writing; }

    // Set before writing starts; told once when a writer that was writing fails.
    std::function<void(const std::string&)> onFailure;

    // A still screen's last picture is repeated up to the audio written, less this lead (µs; how
    // much later than the video of the same instant audio goes into the file). Negative: no
    // repeats. Set before writing starts.
    int64_t repeatLeadMicroseconds = -1;

    // Where the audio appended so far ends, in µs of file time: the clock a still screen's
    // repeats follow. It stands still while paused, as the file does. Lock-free: set on the
    // sample path.
    void audioReached(int64_t endMicroseconds) {
        int64_t seen = audioEnd_.load(std::memory_order_relaxed);
        while (endMicroseconds > seen &&
               !audioEnd_.compare_exchange_weak(seen, endMicroseconds, std::memory_order_relaxed)) {
        }
    }
    // INT64_MIN before any audio.
    int64_t audioEnd() const { return audioEnd_.load(std::memory_order_relaxed); }

    // Records the first error and fails a writer that has not finished or been cancelled.
    void fail(const std::string& message) ORVO_EXCLUDES(errorMutex_) {
        {
            MutexLock lock(errorMutex_);
            if (!error_) error_ = message;
        }
        Status s = Status::writing;
        if (status.compare_exchange_strong(s, Status::failed)) {
            if (onFailure) onFailure(*error());
            return;
        }
        s = Status::unknown;
        status.compare_exchange_strong(s, Status::failed);
    }
    std::optional<std::string> error() const ORVO_EXCLUDES(errorMutex_) {
        MutexLock lock(errorMutex_);
        return error_;
    }

    // Set once; readers see the time once they see the flag.
    bool startSession(CMTime t) ORVO_EXCLUDES(errorMutex_) {
        MutexLock lock(errorMutex_);
        if (sessionStarted_.load()) return false;
        sessionStart_ = t;
        sessionStarted_.store(true, std::memory_order_release);
        return true;
    }
    std::optional<CMTime> sessionStart() const {
        if (!sessionStarted_.load(std::memory_order_acquire)) return std::nullopt;
        return sessionStart_;
    }

private:
    mutable Mutex errorMutex_;
    std::optional<std::string> error_ ORVO_GUARDED_BY(errorMutex_);
    std::atomic<bool> sessionStarted_{false};
    // Written once under errorMutex_ before sessionStarted_ is released; read after it is seen.
    CMTime sessionStart_;
    std::atomic<int64_t> audioEnd_{INT64_MIN};
};

}  // namespace orvo::media
