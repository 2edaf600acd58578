// Test tool: creates the windows described on the command line, prints "ready" and their IDs
// in order, and keeps them until its standard input closes.
// Each argument: x,y,width,height[,title[,instance,class[,pid[,#RRGGBB[,unmapped]]]]]; pid "self"
// means this process, an empty pid none; the colour defaults to one per position.
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "x11_test_windows.h"

int main(int argc, char** argv) {
    orvo::test::TestWindows windows;
    if (!windows.ok()) {
        std::fprintf(stderr, "orvo_xwin: cannot open the X display\n");
        return 1;
    }
    std::vector<xcb_window_t> ids;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> f;
        std::stringstream ss(argv[i]);
        for (std::string part; std::getline(ss, part, ',');) f.push_back(part);
        if (f.size() < 4) {
            std::fprintf(stderr, "orvo_xwin: bad window spec %s\n", argv[i]);
            return 2;
        }
        orvo::test::WindowSpec s;
        s.x = std::stoi(f[0]);
        s.y = std::stoi(f[1]);
        s.width = std::stoi(f[2]);
        s.height = std::stoi(f[3]);
        s.rgb = 0x3060A0 + 0x101010 * uint32_t(i);
        if (f.size() > 4) s.title = f[4];
        if (f.size() > 6) {
            s.instance = f[5];
            s.klass = f[6];
        }
        if (f.size() > 7 && !f[7].empty()) s.pid = f[7] == "self" ? getpid() : std::stoi(f[7]);
        if (f.size() > 8 && f[8].size() == 7 && f[8][0] == '#') s.rgb = uint32_t(std::stoul(f[8].substr(1), nullptr, 16));
        if (f.size() > 9) s.mapped = f[9] != "unmapped";
        ids.push_back(windows.create(s));
    }
    std::printf("ready");
    for (xcb_window_t w : ids) std::printf(" %u", w);
    std::printf("\n");
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
