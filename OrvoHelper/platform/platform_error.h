#pragma once
// An error raised by a platform service; its description is the text the parent sees.
#include <stdexcept>
#include <string>

namespace orvo {

class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const std::string& description, std::string domain = "Platform", long code = 0)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const { return domain_; }
    long code() const { return code_; }

private:
    std::string domain_;
    long code_;
};

}  // namespace orvo
