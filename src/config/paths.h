// Where the program's own files live: everything sits beside the executable.
#pragma once

#include <string>

namespace sz {

// Full path of the running program (as the system reports it), or the path set by
// SetExecutablePathForTesting. Thread-safe to read once set.
std::string ExecutablePath();

// The folder holding the executable, without a trailing "/" unless it is a
// root ("/", "C:/").
std::string ExecutableDir();

// A path from the settings file as the program opens it: an absolute path
// (platform::IsAbsolutePath) as it is, a relative one below the
// executable's folder; "" stays "".
std::string BesideExecutable(const std::string& path);

// The executable's full path with its extension replaced by ".ini"; a name
// without an extension gets ".ini" appended. Only the file name's last dot
// counts, never a dot in a folder name, nor a dot that starts the name.
std::string SettingsFilePath();
// The same for the program at `exe`.
std::string SettingsFilePathFor(const std::string& exe);

// The folder part of `path` (before its last "/"), without a trailing "/"
// unless it is a root; "." when there is none.
std::string FolderOf(const std::string& path);

// `path` as a program in `folder` opens it: absolute as it is, relative
// below `folder`; "" stays "".
std::string BesideFolder(const std::string& folder, const std::string& path);

// Tests pretend the program lives elsewhere (a temp folder) so the settings
// file, the LOG folder and the caches go there. Call before any other use.
void SetExecutablePathForTesting(const std::string& path);

}  // namespace sz
