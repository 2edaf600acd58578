/*
 * Sends HTTP PUT requests through libcurl's multi interface, either one file on the caller's own
 * thread or many in-memory bodies on one worker thread. Both paths set up their handles with
 * configure(), whose progress callback ends a transfer that has stalled or been cancelled. In the
 * background case put() only queues a request and wakes the loop in run(), which alone creates,
 * drives and frees the transfers. The mutex guards the queue, the closing flag and the count of
 * unfinished requests that waitIdle() sleeps on. A request that was counted has to be subtracted
 * again however it ends, or that wait would last until its deadline.
 */
#include "streaming/http_transfer.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>

namespace orvo {
namespace {

// The function-local static runs the initialisation once even when several threads arrive
// together. Callers run this before they create a curl handle.
void globalInit() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Returning the full byte count tells libcurl the data was consumed; a smaller count would fail
// the transfer. Without a write callback libcurl would print the response body to standard output.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Ends a transfer that moved no byte either way for `stallSeconds` (the request's time-out), or
// one that was cancelled. libcurl's own low-speed limit averages over several seconds, so a
// server that took the body and then went quiet would slip past it.
struct ProgressWatch {
    const std::atomic<bool>* cancelled = nullptr;
    double stallSeconds = 60;
    // Real counters are never negative, so the first progress call always counts as movement and
    // restarts the clock.
    curl_off_t lastUp = -1, lastDown = -1;
    std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
};

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. With
// stallSeconds at 60 and the last byte seen at second 10, calls up to second 70 return 0 and the
// first one after it returns 1.
int watchProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* w = static_cast<ProgressWatch*>(user);
    if (w->cancelled && w->cancelled->load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (up != w->lastUp || down != w->lastDown) {
        w->lastUp = up;
        w->lastDown = down;
        w->lastMove = now;
        return 0;
    }
    return std::chrono::duration<double>(now - w->lastMove).count() > w->stallSeconds ? 1 : 0;
}

// What every PUT shares: the URL, only http(s), no signals, the time-out, the trust store, and
// no "Expect: 100-continue" round trip before the body.
SlistPtr configure(CURL* c, const std::string& url, ProgressWatch& watch, const std::vector<std::string>& headers) {
    // libcurl takes whole seconds here and reads 0 as its own default, so the value is rounded up
    // and kept at 1 or more: 0.2 gives 1 and 2.5 gives 3.
    const long stall = std::max(1L, long(std::ceil(watch.stallSeconds)));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
    // Progress callbacks are off by default; without this line watchProgress would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &watchProgress);
    // libcurl keeps only the pointer, so the watch must stay at the same address for as long as
    // the transfer runs.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl's bundle path is fixed at build time; OpenSSL's own variables say where the trust
    // store is when set, as they do for every other OpenSSL client.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    // A header name with nothing after its colon makes libcurl leave that header out. The list is
    // not copied by libcurl, which is why it is returned for the caller to hold until the transfer
    // has ended.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    return SlistPtr(list);
}

}  // namespace

HttpResult httpPutFile(const std::string& url, const std::string& path, double stallSeconds,
                       const std::atomic<bool>& cancelled) {
    globalInit();
    HttpResult result;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        result.error = "Cannot open " + path + ": " + std::strerror(errno);
        return result;
    }
    // The size is found by seeking to the end; the rewind then makes the upload start at the first
    // byte.
    std::fseek(file.get(), 0, SEEK_END);
    const long size = std::ftell(file.get());
    std::rewind(file.get());
    EasyPtr c(curl_easy_init());
    // ftell reports failure as -1, which must not be passed on as an upload size.
    if (!c || size < 0) {
        result.error = "Cannot start the upload";
        return result;
    }
    ProgressWatch watch;
    watch.cancelled = &cancelled;
    watch.stallSeconds = stallSeconds;
    SlistPtr headers = configure(c.get(), url, watch, {});
    curl_easy_setopt(c.get(), CURLOPT_READDATA, file.get());  // libcurl's default reader is fread
    curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    // Driven through a multi handle so a cancellation is seen within a poll interval, not only
    // when libcurl next reports progress.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), c.get()) != CURLM_OK) {
        result.error = "Cannot start the upload";
        return result;
    }
    CURLcode rc = CURLE_OK;
    // Starting at 1 makes the loop perform at least once; after that libcurl stores the number of
    // active transfers here, 0 at the end.
    for (int running = 1; running;) {
        if (cancelled.load()) {
            // Leaving early produces no completion message, so the result is set by hand to the
            // code an abort from watchProgress would give.
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_perform(multi.get(), &running);
        if (running) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    int queued = 0;
    // The transfer's own result arrives only in this message; without reading it rc would stay
    // CURLE_OK after a failed upload.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c.get()) rc = msg->data.result;
    curl_multi_remove_handle(multi.get(), c.get());
    if (rc != CURLE_OK) {
        result.error = curl_easy_strerror(rc);
        return result;
    }
    // An HTTP error status is still CURLE_OK to libcurl with these options, so a 404 ends here
    // with transferred true and status 404.
    result.transferred = true;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

// ---- BackgroundPuts

BackgroundPuts::BackgroundPuts(const char* threadName, double stallSeconds, double drainSeconds)
    : stallSeconds_(stallSeconds), drainSeconds_(drainSeconds) {
    globalInit();
    // Created before the thread starts, because run() reads the pointer once at its beginning.
    multi_ = curl_multi_init();
    thread_.start(threadName, [this] { run(); });
}

BackgroundPuts::~BackgroundPuts() {
    {
        MutexLock lock(mutex_);
        closing_ = true;
    }
    // The wakeup cuts short the poll in run(), so closing_ is noticed at once. The handle is
    // cleaned up only after stop(), since run() uses it until it returns.
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.stop();
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void BackgroundPuts::put(std::string url, std::string body, std::vector<std::string> headers) {
    {
        MutexLock lock(mutex_);
        // A refused request is not counted, so waitIdle() never waits for it.
        if (closing_ || abort_.load()) return;
        incoming_.push_back({std::move(url), std::move(body), std::move(headers)});
        ++unfinished_;
    }
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool BackgroundPuts::waitIdle(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    while (unfinished_ > 0)
        if (idle_.wait_until(mutex_, deadline) == std::cv_status::timeout) return unfinished_ == 0;
    return true;
}

// Nothing sets the flag back, so later calls of put() are dropped as well.
void BackgroundPuts::abortAll() {
    abort_.store(true);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void BackgroundPuts::run() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    if (!multi) return;
    // A transfer owns its handle, its header list and the body it reads from.
    struct Transfer {
        EasyPtr easy;
        SlistPtr headers;
        Request request;
        size_t offset = 0;
        ProgressWatch watch;
    };
    // libcurl holds pointers to each Transfer and its watch; the unique_ptr keeps those addresses
    // fixed while the vector grows or closes gaps.
    std::vector<std::unique_ptr<Transfer>> transfers;
    // Hands out the body piece by piece. With 100000 bytes and a 65536-byte buffer the calls copy
    // 65536, then 34464; a further call returns 0, which means end of data.
    auto readBody = [](char* out, size_t size, size_t count, void* user) -> size_t {
        auto* t = static_cast<Transfer*>(user);
        size_t n = std::min(size * count, t->request.body.size() - t->offset);
        std::memcpy(out, t->request.body.data() + t->offset, n);
        t->offset += n;
        return n;
    };
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> drainDeadline;
    auto ended = [this](int64_t n) {
        if (n == 0) return;
        {
            MutexLock lock(mutex_);
            unfinished_ -= n;
        }
        idle_.notify_all();
    };
    for (;;) {
        std::deque<Request> fresh;
        bool closing;
        {
            MutexLock lock(mutex_);
            // Swapping keeps the lock short. Reading closing_ under the same lock matters: put()
            // refuses once it is set, so a turn that sees it already holds the last requests.
            fresh.swap(incoming_);
            closing = closing_;
        }
        // Set on the first turn that sees the closing flag, so later turns cannot push the
        // deadline back.
        if (closing && !drainDeadline)
            drainDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(drainSeconds_));
        for (auto& request : fresh) {
            auto t = std::make_unique<Transfer>();
            t->request = std::move(request);
            t->easy.reset(curl_easy_init());
            if (!t->easy) {
                ended(1);
                continue;
            }
            t->watch.cancelled = &abort_;
            t->watch.stallSeconds = stallSeconds_;
            t->headers = configure(t->easy.get(), t->request.url, t->watch, t->request.headers);
            // The plus sign turns the lambda into a plain function pointer, which the variadic
            // curl_easy_setopt needs.
            curl_easy_setopt(t->easy.get(), CURLOPT_READFUNCTION, +readBody);
            curl_easy_setopt(t->easy.get(), CURLOPT_READDATA, t.get());
            curl_easy_setopt(t->easy.get(), CURLOPT_INFILESIZE_LARGE, curl_off_t(t->request.body.size()));
            if (curl_multi_add_handle(multi, t->easy.get()) == CURLM_OK) transfers.push_back(std::move(t));
            else ended(1);
        }
        // With drainSeconds at 3, an object without transfers leaves at once on closing, and one
        // with a stuck transfer leaves about 3 seconds later.
        const bool giveUp = abort_.load() || (drainDeadline && Clock::now() >= *drainDeadline);
        if (giveUp || (closing && transfers.empty())) break;

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // Copied first because removing the handle invalidates msg.
            CURL* done = msg->easy_handle;
            curl_multi_remove_handle(multi, done);
            ended(int64_t(std::erase_if(transfers, [done](const auto& t) { return t->easy.get() == done; })));
        }
        // Returns on socket activity, on a wakeup or after 100 ms. It waits even without
        // transfers, so an idle loop does not spin.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    // Handles are detached from the multi handle before clear() frees them.
    for (auto& t : transfers) curl_multi_remove_handle(multi, t->easy.get());
    transfers.clear();
    {
        MutexLock lock(mutex_);
        unfinished_ = 0;  // what was left is dropped
        incoming_.clear();
    }
    idle_.notify_all();
}

}  // namespace orvo
