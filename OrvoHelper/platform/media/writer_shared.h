#pragma once
// State one writer shares with its inputs: status, first error, session start and the file.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    // Records the first error and fails a writer that has not finished or been cancelled.
    void fail(const std::string& message) {
        {
            std::lock_guard lock(errorMutex_);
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
    std::optional<std::string> error() const {
        std::lock_guard lock(errorMutex_);
        return error_;
    }

    // Set once; readers see the time once they see the flag.
    bool startSession(CMTime t) {
        std::lock_guard lock(errorMutex_);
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
    mutable std::mutex errorMutex_;
    std::optional<std::string> error_;
    std::atomic<bool> sessionStarted_{false};
    CMTime sessionStart_;
};

}  // namespace orvo::media
