// Command round trip through the real helper process: write one "list-displays" line, read the
// response line. The reference is the same pipe round trip through cat, the floor any
// line-based child process pays.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

class Child {
public:
    explicit Child(const char* path) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            close(in[1]);
            close(out[0]);
            setenv("ORVO_PLATFORM", "synthetic", 0);
            execl(path, path, nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        close(to_);
        close(from_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    void roundTrip(const std::string& line) {
        if (write(to_, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("write");
        // Read one whole response line.
        for (;;) {
            ssize_t n = read(from_, buf_, sizeof buf_);
            if (n <= 0) throw std::runtime_error("child closed its output");
            if (buf_[n - 1] == '\n') return;
        }
    }

private:
    pid_t pid_;
    int to_, from_;
    char buf_[65536];
};

const std::string kListDisplays = "{\"cmd\":\"list-displays\"}\n";

void BM_HelperListDisplays(benchmark::State& state) {
    Child child(ORVO_HELPER_PATH);
    child.roundTrip(kListDisplays);  // warm-up: scene loaded, threads running
    for (auto _ : state) child.roundTrip(kListDisplays);
}

void BM_ReferenceCatEcho(benchmark::State& state) {
    Child child("/bin/cat");
    child.roundTrip(kListDisplays);
    for (auto _ : state) child.roundTrip(kListDisplays);
}

}  // namespace

BENCHMARK(BM_ReferenceCatEcho)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HelperListDisplays)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
