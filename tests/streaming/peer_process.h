#pragma once
// Starts one of the Python test peers (peers/*.py) on 127.0.0.1 and talks to it: its port, the
// commands on its standard input, and the JSON lines it records for every request or message.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvo::test {

inline std::string peersDir() { return ORVO_STREAMING_PEERS_DIR; }

// A fresh temporary folder, removed with the object.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/orvo-streaming-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

class PeerProcess {
public:
    // `script` in peers/; `extra` arguments after --record.
    PeerProcess(const std::string& script, const std::string& recordPath, std::vector<std::string> extra = {})
        : record_(recordPath) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {"python3", "-u", peersDir() + "/" + script, "--record", recordPath};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = ::fdopen(in[1], "w");
        fromPeer_ = ::fdopen(out[0], "r");
        std::string first = readLine();
        if (first.rfind("port ", 0) != 0) throw std::runtime_error("peer did not start: " + first);
        port_ = std::stoi(first.substr(5));
    }
    ~PeerProcess() {
        if (toPeer_) {
            std::fputs("quit\n", toPeer_);
            std::fclose(toPeer_);
        }
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        if (fromPeer_) std::fclose(fromPeer_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }

    // Sends one command and waits for the peer's "ok".
    void command(const std::string& line) {
        std::fputs((line + "\n").c_str(), toPeer_);
        std::fflush(toPeer_);
        readLine();
    }

    // Every record so far.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream f(record_);
        std::string line;
        while (std::getline(f, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Waits (polling the record file) until `done` holds for the records; false after `seconds`.
    bool waitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done, double seconds = 20) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (done(records())) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    std::string readLine() {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, fromPeer_)) return {};
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

    std::string record_;
    pid_t pid_ = -1;
    FILE* toPeer_ = nullptr;
    FILE* fromPeer_ = nullptr;
    int port_ = 0;
};

// The test CA and server certificates (peers/make_test_certs.sh), made once per test program.
inline const std::string& testCertificates() {
    static const std::string dir = [] {
        static TempDir keep;
        std::string cmd = "bash " + peersDir() + "/make_test_certs.sh " + keep.path.string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test certificates");
        return keep.path.string();
    }();
    return dir;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace orvo::test
