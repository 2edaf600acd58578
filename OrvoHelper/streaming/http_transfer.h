#pragma once
// HTTP PUT requests over libcurl for the HLS publisher: a blocking upload of a file streamed from
// disk, and fire-and-forget uploads of small bodies run by a thread of their own.
// Only http and https URLs are used. TLS peers are verified (chain and host name) against the
// system's trust store, or the one the standard OpenSSL variables SSL_CERT_FILE / SSL_CERT_DIR name.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "orvo/thread_annotations.h"
#include "platform/worker_thread.h"

namespace orvo {

struct HttpResult {
    bool transferred = false;  // a response came back (whatever its status)
    long status = 0;           // the HTTP status when transferred
    std::string error;         // the transport error otherwise
};

// PUTs the file at `path` to `url`, reading it from disk as it goes. Blocks its caller until a
// response arrives, the transfer makes no progress for `stallSeconds`, or `cancelled` turns true.
// Any thread.
HttpResult httpPutFile(const std::string& url, const std::string& path, double stallSeconds,
                       const std::atomic<bool>& cancelled);

// Uploads whose outcome nobody waits for. Each put() starts at once and runs concurrently with
// the others on this object's thread; responses and errors are dropped. Destroying the object
// lets transfers in flight finish for at most `drainSeconds`, then ends them and joins the thread,
// so no thread or handle outlives it.
class BackgroundPuts {
public:
    BackgroundPuts(const char* threadName, double stallSeconds, double drainSeconds);
    ~BackgroundPuts();
    BackgroundPuts(const BackgroundPuts&) = delete;
    BackgroundPuts& operator=(const BackgroundPuts&) = delete;

    // Any thread; never blocks for long. `headers` are "Name: value" lines.
    void put(std::string url, std::string body, std::vector<std::string> headers);
    // Waits until every transfer put so far has ended, or `deadline`; false when some were still
    // running then. Any thread but this object's.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);
    // Ends every transfer now. Any thread.
    void abortAll();

private:
    struct Request {
        std::string url, body;
        std::vector<std::string> headers;
    };
    void run();

    const double stallSeconds_;
    const double drainSeconds_;
    void* multi_ = nullptr;  // CURLM*, used by the thread only (and curl_multi_wakeup)
    Mutex mutex_;
    std::deque<Request> incoming_ ORVO_GUARDED_BY(mutex_);
    int64_t unfinished_ ORVO_GUARDED_BY(mutex_) = 0;  // put and not yet ended
    std::condition_variable_any idle_;
    bool closing_ ORVO_GUARDED_BY(mutex_) = false;
    std::atomic<bool> abort_{false};
    WorkerThread thread_;
};

}  // namespace orvo
