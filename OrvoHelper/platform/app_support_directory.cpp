#include "platform/app_support_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/platform_error.h"

namespace orvo {
namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    throw PlatformError("No home folder for this user", "NSCocoaErrorDomain", 4);
}

}  // namespace

std::string userApplicationSupportDirectory() {
    namespace fs = std::filesystem;
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    fs::path dir;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') dir = xdg;
    else dir = fs::path(homeDirectory()) / ".local" / "share";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
        throw PlatformError("Cannot create \"" + dir.string() + "\": " + (ec ? ec.message() : "not a folder"),
                            "NSCocoaErrorDomain", ec ? ec.value() : 0);
    return dir.string();
}

}  // namespace orvo
