#include "streaming/segment_upload_operation.h"

#include <filesystem>
#include <system_error>

#include "streaming/streaming_log.h"
#include "streaming/http_transfer.h"
#include "streaming/stream_url.h"

namespace orvo {

SegmentUploadOperation::SegmentUploadOperation(HLSSegment segment, std::string uploadURL,
                                               std::function<void(int64_t)> completion, double stallSeconds)
    : segment_(std::move(segment)),
      uploadURL_(std::move(uploadURL)),
      completion_(std::move(completion)),
      stallSeconds_(stallSeconds) {}

void SegmentUploadOperation::main() {
    namespace fs = std::filesystem;
    const std::string name = fs::path(segment_.path).filename().string();
    auto logCancelled = [&] { hlsLog().error("HLS: Upload of " + name + " cancelled at stop; the file is kept"); };
    if (isCancelled()) return logCancelled();
    const std::string url = uploadURL_ + "/" + name;
    if (!parseStreamURL(url)) return;  // not a URL: nothing is sent and the file stays

    HttpResult result = httpPutFile(url, segment_.path, stallSeconds_, cancelled_);
    if (!result.transferred) {
        // Transport errors are dropped; the file stays for a later look.
        if (isCancelled()) logCancelled();
        return;
    }
    if (result.status < 200 || result.status > 299) {
        // The server did not take the segment: counting it or deleting the only copy would lose it.
        hlsLog().error("HLS: Upload of " + name + " failed with HTTP status " +
                       std::to_string(result.status) + "; the file is kept");
        return;
    }
    std::error_code ec;
    const auto size = fs::file_size(segment_.path, ec);
    if (completion_) completion_(ec ? 0 : int64_t(size));
    fs::remove(segment_.path, ec);
}

}  // namespace orvo
