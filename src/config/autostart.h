// Starting the program when the user logs in.
//
// Linux: an XDG autostart entry "SyncZelcora.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart); the platform
// layer (src/platform) supplies each system's own mechanism.
#pragma once

#include <string>

namespace sz {

// The entry's full path.
std::string AutostartEntryPath();

// on: create the entry (atomically, folder created if missing) unless it
// already exists, which is left untouched even if it points elsewhere.
// off: remove the entry if present. Throws Error naming the path on failure.
void SetStartWithWindows(bool on);

}  // namespace sz
