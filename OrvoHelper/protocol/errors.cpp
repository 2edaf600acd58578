#include "protocol/errors.h"

namespace orvo {

const char* RecorderError::what() const noexcept {
    switch (code_) {
        case RecorderErrorCode::alreadyRecording: return "Already recording";
        case RecorderErrorCode::notRecording: return "Not recording";
        case RecorderErrorCode::invalidPath: return "Invalid output path";
        case RecorderErrorCode::noDisplay: return "No display found";
        case RecorderErrorCode::noWindow: return "No window found";
        case RecorderErrorCode::writerFailed: return "Failed to start writer";
        case RecorderErrorCode::microphonePermissionDenied: return "Microphone permission denied";
        case RecorderErrorCode::permissionDenied: return "Screen recording permission denied";
        case RecorderErrorCode::thumbnailFailed: return "Failed to generate thumbnail";
        case RecorderErrorCode::invalidStreamMode: return "Invalid stream mode";
    }
    return "Unknown recorder error";
}

}  // namespace orvo
