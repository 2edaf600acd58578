#pragma once
// The stop-time rewrite of a crash-safe movie: its fragments copied, without re-encoding, into a
// plain file with the index in front, which then takes the original's place in one rename.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/movie_writer.h"

namespace orvo::media {

// Rewrites the finished movie at `path`. The new file is made unnamed in the same folder (a
// named hidden one where the file system cannot) and linked in only when complete and on disk,
// so a crash, a failure or `interrupted()` turning true at any point leaves the original as it
// was and no other file. `samples` (every track's together, as the muxer counted them) sizes the
// room kept for the index in front; with none known the media is moved behind the index instead.
// Returns the error text, or nothing. Blocks for the copy; any thread.
std::optional<std::string> rewriteWithIndexInFront(const std::string& path, MovieFileType type, int64_t samples,
                                                   const std::function<bool()>& interrupted);

}  // namespace orvo::media
