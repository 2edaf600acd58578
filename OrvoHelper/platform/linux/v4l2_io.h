#pragma once
// The kernel calls the V4L2 camera code makes, behind one small interface so tests can answer
// them from recorded replies of real devices. systemIo() is the real thing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::v4l2 {

enum class WaitResult { readable, woken, timedOut, failed };

class Io {
public:
    virtual ~Io() = default;
    // A file descriptor, or -errno. Non-blocking, close-on-exec.
    virtual int open(const std::string& path, bool readWrite) = 0;
    virtual void close(int fd) = 0;
    // 0, or -errno (EINTR is retried).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    // Shared, readable and writable; null on failure.
    virtual void* mmap(int fd, size_t length, int64_t offset) = 0;
    virtual void munmap(void* address, size_t length) = 0;
    // Until `fd` has a buffer ready, `wakeFd` (an eventfd) is signalled or the time-out passes;
    // failed when the device reports an error or hang-up (unplugged).
    virtual WaitResult wait(int fd, int wakeFd, int timeoutMs) = 0;
    // Entry names of a directory; empty when it cannot be read.
    virtual std::vector<std::string> listDirectory(const std::string& path) = 0;
    // Where a symbolic link finally leads, as an absolute path; none when it leads nowhere.
    virtual std::optional<std::string> resolveLink(const std::string& path) = 0;
    // A small text file (a sysfs attribute) without its trailing newline; none when unreadable.
    virtual std::optional<std::string> readTextFile(const std::string& path) = 0;
};

Io& systemIo();

}  // namespace orvo::v4l2
