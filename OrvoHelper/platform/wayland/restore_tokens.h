#pragma once
// The portal's restore tokens, kept in the Application Support folder so the user answers the
// chooser once: one per output for displays, one per window number the shell used for windows
// (in files of their own, so neither can replace the other). A token is a credential: the files
// are readable by their owner only.
#include <cstdint>
#include <optional>
#include <string>

namespace orvo::wayland {

struct TokenKey {
    enum class Kind { display, window };
    Kind kind;
    std::string name;  // the output's name, or the window number
    static TokenKey forDisplay(const std::string& outputName) { return {Kind::display, outputName}; }
    static TokenKey forWindow(uint32_t windowID) { return {Kind::window, std::to_string(windowID)}; }
};

// The token kept under `key`, if any. Any thread.
std::optional<std::string> loadRestoreToken(const TokenKey& key);
// Replaces the kept token atomically (write, then rename); an empty token is never written.
// Failures are logged: a lost token only brings the chooser back. Any thread.
void storeRestoreToken(const TokenKey& key, const std::string& token);
// The file that holds the token of `key` (for the tests and the log).
std::string restoreTokenPath(const TokenKey& key);

}  // namespace orvo::wayland
