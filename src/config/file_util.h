// Small file helpers shared by the settings file and the autostart entry.
// Failures throw Error (kind kNotFound or kIo) with the path and the
// system's reason.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace sz {

// Reads the whole file into `out`. Returns false (out empty) when the file
// does not exist; throws Error (kIo) for any other failure (a folder or a FIFO
// in its place, a path under a regular file, a read error). Never blocks on
// a FIFO.
bool ReadWholeFile(const std::string& path, std::string& out);

// Replaces the file's content atomically: the text goes to a temporary file
// in the same folder, is flushed to disk and renamed over the old file, so a
// reader sees either the old or the new content, never a mix, and a crash
// leaves at most a stray temporary file. The new file keeps the old one's
// permission bits (a new file gets those `access` asks for); when `path` is
// a symbolic link the file it points to is replaced and the link kept.
void WriteFileAtomically(const std::string& path, std::string_view content,
                         platform::NewFileAccess access = platform::NewFileAccess::kDefault);

// Creates the folder and any missing parent folders (mode 0700 for new
// ones, as for per-user configuration folders). Throws Error (kIo) naming the
// folder that could not be created.
void CreateFolders(const std::string& path);

}  // namespace sz
