#pragma once
// The per-user application data folder ($XDG_DATA_HOME, by default ~/.local/share).
#include <string>

namespace orvo {

// The folder's path, created with its parents when missing. Throws PlatformError with the file
// system's text when it cannot be found or made. Any thread; touches only the file system.
std::string userApplicationSupportDirectory();

}  // namespace orvo
