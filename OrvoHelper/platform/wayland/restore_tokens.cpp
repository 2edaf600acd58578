/*
 * Keeps one small token file per TokenKey. Loading and storing both go through restoreTokenPath,
 * which creates the folder when needed and turns the key into a file name. A load yields nullopt
 * for a missing, unreadable or empty file, so callers simply go on without a token. A store writes
 * a ".new" file beside the target and renames it over the old one. PlatformError is caught and
 * logged in both, but leaves restoreTokenPath when that is called directly.
 */
#include "platform/wayland/restore_tokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/app_support_directory.h"
#include "platform/log.h"
#include "platform/platform_error.h"

namespace orvo::wayland {
namespace {

// Output names come from the compositor: keep only characters that cannot change the path.
// Displays keep the name their files always had; windows have a prefix no display's file has.
std::string fileNameFor(const TokenKey& key) {
    // A display named "HDMI A/1" gives "wayland-screencast-HDMI_A_1.token", and window 42 gives
    // "wayland-window-42.token".
    std::string safe;
    for (char c : key.name)
        safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    if (safe.empty()) safe = "default";
    return (key.kind == TokenKey::Kind::window ? "wayland-window-" : "wayland-screencast-") + safe + ".token";
}

}  // namespace

std::string restoreTokenPath(const TokenKey& key) {
    std::string dir = userApplicationSupportDirectory() + "/OrvoHelper";
    // An existing folder counts as success. mkdir makes one level only, so the parent must already
    // be there.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw PlatformError("Cannot create " + dir + ": " + std::strerror(errno), "Wayland", 30);
    return dir + "/" + fileNameFor(key);
}

std::optional<std::string> loadRestoreToken(const TokenKey& key) {
    try {
        std::string path = restoreTokenPath(key);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // No file is the normal first-run case, so it is not logged.
        if (fd < 0) return std::nullopt;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n <= 0) return std::nullopt;
        std::string token(buf, size_t(n));
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        if (token.empty()) return std::nullopt;
        return token;
    } catch (const PlatformError& e) {
        recorderLog().error(std::string("Cannot read the screen-cast restore token: ") + e.what());
        return std::nullopt;
    }
}

void storeRestoreToken(const TokenKey& key, const std::string& token) {
    if (token.empty()) return;
    try {
        std::string path = restoreTokenPath(key);
        std::string tmp = path + ".new";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw PlatformError("Cannot write " + tmp + ": " + std::strerror(errno), "Wayland", 31);
        // The mode given to open applies only when the file is created; this also covers a ".new"
        // file left from an earlier run.
        fchmod(fd, 0600);
        // The data must be on disk before the rename, or a crash could leave an empty file under
        // the final name.
        bool ok = write(fd, token.data(), token.size()) == ssize_t(token.size()) && fsync(fd) == 0;
        close(fd);
        // On failure only the ".new" file is removed, so the previous token stays usable.
        if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
            unlink(tmp.c_str());
            throw PlatformError("Cannot write " + path + ": " + std::strerror(errno), "Wayland", 31);
        }
    } catch (const PlatformError& e) {
        recorderLog().error(std::string("Cannot keep the screen-cast restore token: ") + e.what());
    }
}

}  // namespace orvo::wayland
