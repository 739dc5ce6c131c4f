// The one throwing adaptor over the platform's file calls, for the settings
// file and the document checks, which report failures as exceptions: a
// failure throws Error (config/errors.h: kind kNotFound or kIo) with the path
// and the system's reason. Everything else calls platform/files.h directly
// and handles its Status.
#pragma once

#include <string>

namespace sz {

// platform::ReadRegularFile into `out`. Returns false (out empty) when the
// file does not exist; throws Error (kIo) for any other failure (a folder or
// a FIFO in its place, a path under a regular file, a read error). Never
// blocks on a FIFO.
bool ReadWholeFile(const std::string& path, std::string& out);

}  // namespace sz
