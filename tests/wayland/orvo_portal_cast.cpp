// Test and benchmark tool: opens a ScreenCast portal session of the first monitor exactly as the helper does
// (restore token kept in the same place, so no chooser once the helper has recorded), then runs
// a command with the session's PipeWire remote and node: "{fd}" and "{node}" in its arguments
// are replaced. The session stays open until the command ends; its exit status is ours.
//
//   orvo_portal_cast gst-launch-1.0 pipewiresrc fd={fd} path={node} ! ...
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/wayland/restore_tokens.h"
#include "platform/wayland/screencast_portal.h"
#include "platform/wayland/wayland_outputs.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: orvo_portal_cast COMMAND [ARGS with {fd} and {node}]\n");
        return 2;
    }
    try {
        std::vector<orvo::wayland::Output> outputs = orvo::wayland::queryOutputs();
        const auto key = orvo::wayland::TokenKey::forDisplay(outputs.empty() ? "display-1" : outputs.front().name);
        orvo::wayland::ScreenCastSession session;
        orvo::wayland::ScreenCastRequest request;
        request.restoreToken = orvo::wayland::loadRestoreToken(key);
        orvo::wayland::ScreenCastStream stream = session.start(request);
        orvo::wayland::storeRestoreToken(key, session.restoreToken());
        int fd = session.openPipeWireRemote();
        fcntl(fd, F_SETFD, 0);  // handed to the command
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            for (auto [from, to] : {std::pair<std::string, std::string>{"{fd}", std::to_string(fd)},
                                    {"{node}", std::to_string(stream.nodeID)}})
                for (size_t at; (at = a.find(from)) != std::string::npos;) a.replace(at, from.size(), to);
            args.push_back(a);
        }
        // An interrupt is for the command (it finishes its file); the session outlives it.
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            std::vector<char*> cargs;
            for (auto& a : args) cargs.push_back(a.data());
            cargs.push_back(nullptr);
            execvp(cargs[0], cargs.data());
            _exit(127);
        }
        close(fd);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } catch (const orvo::PlatformError& e) {
        std::fprintf(stderr, "orvo_portal_cast: %s\n", e.what());
        return 1;
    }
}
