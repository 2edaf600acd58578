#include "platform/linux/v4l2_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvo::v4l2 {
namespace {

class SystemIo final : public Io {
public:
    int open(const std::string& path, bool readWrite) override {
        int fd = ::open(path.c_str(), (readWrite ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    void close(int fd) override { ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        do r = ::ioctl(fd, request, arg);
        while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : 0;
    }
    void* mmap(int fd, size_t length, int64_t offset) override {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
        return p == MAP_FAILED ? nullptr : p;
    }
    void munmap(void* address, size_t length) override { ::munmap(address, length); }
    WaitResult wait(int fd, int wakeFd, int timeoutMs) override {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r;
        do r = ::poll(fds, 2, timeoutMs);
        while (r < 0 && errno == EINTR);
        if (r < 0) return WaitResult::failed;
        if (fds[1].revents & POLLIN) return WaitResult::woken;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return WaitResult::failed;
        if (fds[0].revents & POLLIN) return WaitResult::readable;
        return WaitResult::timedOut;
    }
    std::vector<std::string> listDirectory(const std::string& path) override {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec))
            names.push_back(entry.path().filename().string());
        return names;
    }
    std::optional<std::string> resolveLink(const std::string& path) override {
        std::error_code ec;
        if (!std::filesystem::is_symlink(path, ec)) return std::nullopt;
        auto target = std::filesystem::canonical(path, ec);
        if (ec) return std::nullopt;
        return target.string();
    }
    std::optional<std::string> readTextFile(const std::string& path) override {
        std::ifstream in(path);
        if (!in) return std::nullopt;
        std::string text;
        std::getline(in, text);
        return text;
    }
};

}  // namespace

Io& systemIo() {
    static SystemIo io;
    return io;
}

}  // namespace orvo::v4l2
