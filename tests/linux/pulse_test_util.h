#pragma once
// PulseAudio helpers for the real-stack tests: pactl commands, a tone played through pacat, and
// tone measurements.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvo::test {

inline bool pulseAnswers() { return std::system("pactl info >/dev/null 2>&1") == 0; }

inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Index of the loaded module whose arguments contain `needle`, or -1.
inline int moduleIndex(const std::string& needle) {
    std::string all = run("pactl list short modules");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.find(needle) != std::string::npos) return std::atoi(line.c_str());
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return -1;
}

// A sine tone written to a sink through pacat, until destroyed.
class TonePlayer {
public:
    TonePlayer(const std::string& sink, double hz, double amplitude, int rate = 48000, int channels = 2)
        : hz_(hz), amplitude_(amplitude), rate_(rate), channels_(channels) {
        signal(SIGPIPE, SIG_IGN);  // pacat may be gone before the writer notices
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
        std::string dev = "--device=" + sink, r = "--rate=" + std::to_string(rate),
                    ch = "--channels=" + std::to_string(channels);
        const char* argv[] = {"pacat", "--playback", dev.c_str(), "--format=float32le", r.c_str(), ch.c_str(),
                              "--raw", "--latency-msec=40", nullptr};
        if (posix_spawnp(&pid_, "pacat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        fd_ = fds[1];
        writer_ = std::thread([this] { write(); });
    }
    ~TonePlayer() {
        stop_ = true;
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (writer_.joinable()) writer_.join();
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return pid_ > 0; }

private:
    void write() {
        std::vector<float> chunk(size_t(rate_ / 50) * channels_);
        uint64_t n = 0;
        while (!stop_) {
            for (size_t i = 0; i < chunk.size() / channels_; ++i, ++n) {
                float v = float(amplitude_ * std::sin(2 * M_PI * hz_ * double(n) / rate_));
                for (int c = 0; c < channels_; ++c) chunk[i * channels_ + c] = v;
            }
            const char* p = reinterpret_cast<const char*>(chunk.data());
            size_t left = chunk.size() * sizeof(float);
            while (left && !stop_) {
                ssize_t w = ::write(fd_, p, left);
                if (w <= 0) return;
                p += w;
                left -= size_t(w);
            }
        }
    }
    double hz_, amplitude_;
    int rate_, channels_;
    pid_t pid_ = -1;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// Power of one frequency in a signal (Goertzel), normalised so a full-scale sine gives 0.25.
inline double tonePower(const std::vector<float>& x, double hz, double rate) {
    double w = 2 * M_PI * hz / rate, coeff = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (float v : x) {
        double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return p / (double(x.size()) * double(x.size()));
}

inline double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

}  // namespace orvo::test
