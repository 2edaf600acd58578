#pragma once
// The portal's restore tokens, one per output, kept in the Application Support folder so the
// user answers the chooser once. A token is a credential: the files are readable by their
// owner only.
#include <optional>
#include <string>

namespace orvo::wayland {

// The token kept for `outputName`, if any. Any thread.
std::optional<std::string> loadRestoreToken(const std::string& outputName);
// Replaces the kept token atomically (write, then rename); an empty token is never written.
// Failures are logged: a lost token only brings the chooser back. Any thread.
void storeRestoreToken(const std::string& outputName, const std::string& token);
// The file that holds the token of `outputName` (for the tests and the log).
std::string restoreTokenPath(const std::string& outputName);

}  // namespace orvo::wayland
