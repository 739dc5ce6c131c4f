// Saving the configuration the user edited in the window.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sz {

struct ConfigValues {
  // The DATA keys with their folder text, in the order they are written.
  std::vector<std::pair<std::string, std::string>> folders;
  std::string url;          // WEBSERVICE/Url
  bool startWithWindows = false;  // config/inciarwindows
};

// Writes the DATA keys in order, WEBSERVICE/Url and config/inciarwindows
// ("1"/"0") to the settings file, then calls SetStartWithWindows.
// A value that cannot be written throws Error("Unable to write to <path>"):
// the keys before it stay written and the start at login is left unchanged.
// An error of SetStartWithWindows is thrown after every key was written.
// A key whose value the file already gives back (for the flag: the same
// state) is not written, so what the user did not change keeps its bytes;
// every other line of the file (BANCO included) is kept, in the file's own
// encoding.
void SaveConfiguration(const ConfigValues& values);
// The same without the start at login: the keys only.
void WriteConfiguration(const ConfigValues& values);

}  // namespace sz
