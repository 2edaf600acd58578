// Feeds arbitrary bytes through the same steps as standard input: line splitting, the UTF-8 check
// of each line, trimming, command decoding and response encoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/command.h"
#include "control/input_buffer_handler.h"
#include "control/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvo::InputBufferHandler handler;
    handler.append(std::string_view(reinterpret_cast<const char*>(data), size));
    handler.processCompleteLines([](const std::string& line) {
        if (auto command = orvo::decodeCommand(line)) {
            orvo::Response r = orvo::Response::errorResponse("Unknown command: " + command->cmd);
            (void)orvo::encodeResponse(r);
        }
    });
    return 0;
}
