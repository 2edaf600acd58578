#include "platform/linux/linux_process_info.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

namespace orvo::linuxbackend {
namespace {

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// The value of `key` in `group` of an INI-style file (desktop entries, .flatpak-info).
std::optional<std::string> keyInGroup(const std::string& path, std::string_view group,
                                      const std::vector<std::string>& keys) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::vector<std::optional<std::string>> found(keys.size());
    bool inGroup = false;
    for (std::string line; std::getline(in, line);) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            if (inGroup) break;  // the group is over
            inGroup = t == "[" + std::string(group) + "]";
            continue;
        }
        if (!inGroup) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string k = trim(std::string_view(t).substr(0, eq));
        for (size_t i = 0; i < keys.size(); ++i)
            if (k == keys[i] && !found[i]) found[i] = trim(std::string_view(t).substr(eq + 1));
    }
    for (auto& v : found)
        if (v && !v->empty()) return v;
    return std::nullopt;
}

std::vector<std::string> dataDirs() {
    std::vector<std::string> dirs;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && *dataHome == '/')
        dirs.emplace_back(dataHome);
    else if (home && *home)
        dirs.push_back(std::string(home) + "/.local/share");
    if (home && *home) dirs.push_back(std::string(home) + "/.local/share/flatpak/exports/share");
    dirs.emplace_back("/var/lib/flatpak/exports/share");
    const char* dataDirsEnv = std::getenv("XDG_DATA_DIRS");
    std::string list = dataDirsEnv && *dataDirsEnv ? dataDirsEnv : "/usr/local/share:/usr/share";
    for (size_t pos = 0; pos <= list.size();) {
        size_t end = list.find(':', pos);
        if (end == std::string::npos) end = list.size();
        if (end > pos && list[pos] == '/') dirs.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return dirs;
}

// Name[ll_CC], Name[ll], then Name, for the message locale.
std::vector<std::string> nameKeys() {
    std::vector<std::string> keys;
    const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* v : vars) {
        const char* value = std::getenv(v);
        if (!value || !*value) continue;
        std::string locale = value;
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (!locale.empty() && locale != "C" && locale != "POSIX") {
            keys.push_back("Name[" + locale + "]");
            size_t us = locale.find('_');
            if (us != std::string::npos) keys.push_back("Name[" + locale.substr(0, us) + "]");
        }
        break;
    }
    keys.emplace_back("Name");
    return keys;
}

}  // namespace

std::optional<std::string> executablePath(int pid) {
    if (pid < 1) return std::nullopt;
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n < 1 || size_t(n) >= sizeof buf) return std::nullopt;
    std::string path(buf, size_t(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::optional<std::string> flatpakAppId(int pid) {
    if (pid < 1) return std::nullopt;
    return keyInGroup("/proc/" + std::to_string(pid) + "/root/.flatpak-info", "Application", {"name"});
}

bool isPlainDesktopId(const std::string& id) {
    if (id.empty() || id.size() > 255 || id[0] == '.') return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> desktopEntryName(const std::string& id) {
    if (!isPlainDesktopId(id)) return std::nullopt;
    const std::vector<std::string> keys = nameKeys();
    for (const std::string& dir : dataDirs())
        if (auto name = keyInGroup(dir + "/applications/" + id + ".desktop", "Desktop Entry", keys)) return name;
    return std::nullopt;
}

}  // namespace orvo::linuxbackend
