#pragma once
// What Linux tells about a process and its application: the executable, the Flatpak sandbox's
// application ID, and the display name of an application's desktop entry.
#include <optional>
#include <string>

namespace orvo::linuxbackend {

// /proc/PID/exe, without the " (deleted)" mark of a replaced file; none when it cannot be read
// (another user's process, or gone).
std::optional<std::string> executablePath(int pid);

// The application ID of a Flatpak-sandboxed process ([Application] name= of its /.flatpak-info);
// none outside a sandbox.
std::optional<std::string> flatpakAppId(int pid);

// Name= (localised for LC_ALL / LC_MESSAGES / LANG where the entry has it) of the desktop entry
// "<id>.desktop" in the XDG data folders and Flatpak's exports. None for an ID that is not a
// plain desktop-file name (it comes from other programs and must not walk the file system).
std::optional<std::string> desktopEntryName(const std::string& id);

// Whether `id` is a plain desktop-file name: letters, digits, '.', '_' and '-', not starting
// with '.', at most 255 characters.
bool isPlainDesktopId(const std::string& id);

}  // namespace orvo::linuxbackend
