#pragma once
// Errors whose message is what the parent is told: the recorder's fixed texts, and errors with a
// domain and a code ("MicError", "CameraError").
#include <exception>
#include <string>

namespace orvo {

enum class RecorderErrorCode {
    alreadyRecording,
    notRecording,
    invalidPath,
    noDisplay,
    noWindow,
    writerFailed,
    microphonePermissionDenied,
    permissionDenied,
    thumbnailFailed,
    invalidStreamMode,
};

class RecorderError : public std::exception {
public:
    explicit RecorderError(RecorderErrorCode code) : code_(code) {}
    RecorderErrorCode code() const { return code_; }
    const char* what() const noexcept override;

private:
    RecorderErrorCode code_;
};

// An error with a domain and code ("MicError", "CameraError"); its message is what the parent sees.
class DomainError : public std::exception {
public:
    DomainError(std::string domain, long code, std::string message)
        : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}
    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string domain_;
    long code_;
    std::string message_;
};

}  // namespace orvo
