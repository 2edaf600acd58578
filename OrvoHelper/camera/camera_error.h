#pragma once
// Errors of the domain "CameraError"; the message is what the parent is told.
#include <stdexcept>
#include <string>

namespace orvo {

class CameraError : public std::runtime_error {
public:
    enum Code : long {
        noCamera = 1,
        permissionDenied = 2,
        cannotAddInput = 3,
        cannotAddOutput = 4,
        noFrames = 5,
    };

    explicit CameraError(Code code) : std::runtime_error(messageFor(code)), code_(code) {}
    Code code() const { return code_; }
    static const char* domain() { return "CameraError"; }

    static const char* messageFor(Code code) {
        switch (code) {
        case noCamera: return "No camera found";
        case permissionDenied: return "Camera permission denied";
        case cannotAddInput: return "Cannot add camera input";
        case cannotAddOutput: return "Cannot add video output";
        case noFrames: return "Camera failed to produce frames";
        }
        return "Camera error";
    }

private:
    Code code_;
};

}  // namespace orvo
