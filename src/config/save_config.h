// Saving the configuration the user edited in the window: the settings
// (settings.h: WriteConfiguration, ConfigValues), then the start at login.
#pragma once

#include "config/settings.h"

namespace sz {

// WriteConfiguration (a key that does not change is not written, so what the
// user did not change keeps its bytes), then SetStartWithWindows. A value
// that cannot be written throws Error("Unable to write to <path>"): the keys
// before it stay written and the start at login is left unchanged. An error
// of SetStartWithWindows is thrown after every key was written.
void SaveConfiguration(const ConfigValues& values);

}  // namespace sz
